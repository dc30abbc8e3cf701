/*
 * Turns the send-tables command into serializers and applies packet-entities messages to the
 * entity slots. SerializerBuilder reads the flattened serializer message, builds each field once,
 * shares it among every serializer that lists it, and interns send-node texts and parsed types.
 * Its results reach context.serializers only after the whole message has built. Packet entities
 * are read as delta-coded slot indices, each with a two-bit command, and field values are decoded
 * by the layer's FieldReader. The first create of a class parses and caches that class's baseline,
 * and each created entity starts from a copy of it.
 */
#include "demo_parser/entity/entity_layer.hpp"

#include <unordered_map>

#include "demo_parser/parser/core.hpp"

namespace demo_parser::entity {

namespace {

// Reports a structurally bad send-tables message as a protobuf decode error, naming the message
// and field at fault together with a readable reason.
ParserError malformed_tables(const char* message, const char* field, std::string reason) {
  return ParserError::protobuf_decode(proto::DecodeError{{{message, field}}, std::move(reason)});
}

// Maps the encoder symbol's text to an encoder; any other text returns nullopt, which leaves the
// field's encoder unset.
std::optional<FieldEncoder> encoder_of(std::string_view name) {
  if (name == "coord") return FieldEncoder::Coord;
  if (name == "simtime") return FieldEncoder::SimTime;
  if (name == "runetime") return FieldEncoder::RuneTime;
  if (name == "normal") return FieldEncoder::Normal;
  if (name == "fixed8") return FieldEncoder::Fixed8;
  if (name == "fixed64") return FieldEncoder::Fixed64;
  if (name == "qangle_pitch_yaw") return FieldEncoder::QAnglePitchYaw;
  if (name == "qangle_precise") return FieldEncoder::QAnglePrecise;
  return std::nullopt;
}

// Fields are introduced in order: each fields_index entry names either a field already built or
// exactly the next one. For example, with 3 fields built, index 1 reuses the existing field, index
// 3 builds msg.fields[3], and index 5 fails.
class SerializerBuilder {
 public:
  SerializerBuilder(const common::CSvcMsgFlattenedSerializer& msg,
                    const std::unordered_map<std::string, std::shared_ptr<const Serializer>>& existing)
      : msg_(msg), existing_(existing) {}

  // Stops at the first error; whatever made_ holds by then is never merged, because on_send_tables
  // returns before copying.
  ParseResult<> build() {
    for (const auto& ps : msg_.serializers) {
      std::string name;
      // A serializer without a name symbol is stored under the empty name.
      if (ps.serializer_name_sym) {
        auto s = symbol(*ps.serializer_name_sym, "ProtoFlattenedSerializerT", "serializer_name_sym");
        if (!s) return unexpected(std::move(s).error());
        name = **s;
      }
      auto serializer = std::make_shared<Serializer>();
      serializer->fields.reserve(ps.fields_index.size());
      for (int32_t i : ps.fields_index) {
        // The accepted range is 0 through built_.size() inclusive, where the upper end means
        // "build the next field".
        if (i < 0 || static_cast<size_t>(i) > built_.size())
          return unexpected(malformed_tables("ProtoFlattenedSerializerT", "fields_index",
                                             "field index " + std::to_string(i) + " is not one of the " +
                                                 std::to_string(built_.size()) + " fields built so far or the next"));
        if (static_cast<size_t>(i) == built_.size()) {
          // The next field must also exist in the message's field list, so an index can pass the
          // first check and still fail here.
          if (static_cast<size_t>(i) >= msg_.fields.size())
            return unexpected(malformed_tables("ProtoFlattenedSerializerT", "fields_index",
                                               "field index " + std::to_string(i) + " is beyond the " +
                                                   std::to_string(msg_.fields.size()) + " fields"));
          // The name of the serializer that introduces the field is passed in so that build_field
          // can apply the game-mode-rules decoder override.
          auto f = build_field(msg_.fields[static_cast<size_t>(i)], name);
          if (!f) return unexpected(std::move(f).error());
          built_.push_back(std::move(*f));
        }
        // The same Field object is pushed into each serializer that lists this index, whether it
        // was just built or reused.
        serializer->fields.push_back(built_[static_cast<size_t>(i)]);
      }
      // A later serializer with the same name replaces the earlier one in made_, so later fields
      // see only the newest.
      made_[name] = std::move(serializer);
      order_.push_back(name);
    }
    return {};
  }

  // The serializers of the message, under their names (a later one of the same name replaces the earlier).
  const std::unordered_map<std::string, std::shared_ptr<const Serializer>>& made() const { return made_; }

 private:
  // Returns a pointer into msg_.symbols, which stays valid only while the decoded message lives.
  ParseResult<const std::string*> symbol(int32_t index, const char* message, const char* field) const {
    if (index < 0 || static_cast<size_t>(index) >= msg_.symbols.size())
      return unexpected(malformed_tables(message, field,
                                         "symbol " + std::to_string(index) + " is beyond the " +
                                             std::to_string(msg_.symbols.size()) + " symbols"));
    return &msg_.symbols[static_cast<size_t>(index)];
  }

  ParseResult<std::string> optional_symbol(const proto::Opt<int32_t>& sym, const char* field) const {
    // An absent symbol reads as the empty string instead of failing.
    if (!sym) return std::string();
    auto s = symbol(*sym, "ProtoFlattenedSerializerFieldT", field);
    if (!s) return unexpected(std::move(s).error());
    return **s;
  }

  // Serializers of this message built so far come first; later ones are not visible yet.
  std::shared_ptr<const Serializer> find_serializer(const std::string& name) const {
    if (auto it = made_.find(name); it != made_.end()) return it->second;
    if (auto it = existing_.find(name); it != existing_.end()) return it->second;
    return nullptr;
  }

  ParseResult<std::shared_ptr<const Field>> build_field(const common::ProtoFlattenedSerializerFieldT& m,
                                                        const std::string& serializer_name) {
    auto type_text = optional_symbol(m.var_type_sym, "var_type_sym");
    if (!type_text) return unexpected(std::move(type_text).error());
    auto var_name = optional_symbol(m.var_name_sym, "var_name_sym");
    if (!var_name) return unexpected(std::move(var_name).error());
    auto nested_name = optional_symbol(m.field_serializer_name_sym, "field_serializer_name_sym");
    if (!nested_name) return unexpected(std::move(nested_name).error());

    auto field = std::make_shared<Field>();
    field->var_name = std::move(*var_name);

    // An empty node and "(root)" both mean no send node. Any other node text is interned per
    // symbol index, so all fields with the same node share one string.
    if (m.send_node_sym) {
      auto node = symbol(*m.send_node_sym, "ProtoFlattenedSerializerFieldT", "send_node_sym");
      if (!node) return unexpected(std::move(node).error());
      if (!(*node)->empty() && **node != "(root)") {
        auto& shared = send_nodes_[*m.send_node_sym];
        if (!shared) shared = std::make_shared<const std::string>(**node);
        field->send_node = shared;
      }
    }

    const std::shared_ptr<const Serializer> nested = find_serializer(*nested_name);

    // Each distinct type text is parsed once: the map entry is created empty and filled in place
    // on first sight.
    auto& type = types_[*type_text];
    if (!type) {
      auto parsed = FieldType::parse(*type_text);
      if (!parsed) return unexpected(malformed_tables("ProtoFlattenedSerializerFieldT", "var_type_sym", parsed.error()));
      type = std::make_shared<const FieldType>(std::move(*parsed));
    }
    field->field_type = type;

    FieldProperties props;
    // Name-based encoders take precedence over any var_encoder symbol the field carries.
    if (field->var_name == "m_flAnimTime" || field->var_name == "m_flSimulationTime") {
      props.encoder = FieldEncoder::SimTime;
    } else if (field->var_name == "m_flRuneTime") {
      props.encoder = FieldEncoder::RuneTime;
    } else if (m.var_encoder_sym) {
      auto enc = symbol(*m.var_encoder_sym, "ProtoFlattenedSerializerFieldT", "var_encoder_sym");
      if (!enc) return unexpected(std::move(enc).error());
      props.encoder = encoder_of(**enc);
    }
    props.encode_flags = static_cast<uint32_t>(m.encode_flags.get());
    props.bit_count = static_cast<uint32_t>(m.bit_count.get());
    props.low_value = m.low_value.get();
    props.high_value = m.high_value.get();

    // A field with a nested serializer is a table. A pointer type gives a fixed table whose own
    // value is read as a boolean. Otherwise it is a variable table whose own value is read as an
    // unsigned 32-bit number.
    if (nested) {
      field->serializer = nested;
      if (type->pointer) {
        field->model = FieldModel::FixedTable;
        field->decoder = FieldDecoder::of(FieldDecoder::Kind::Boolean, props);
      } else {
        field->model = FieldModel::VariableTable;
        field->decoder = FieldDecoder::of(FieldDecoder::Kind::Unsigned32, props);
      }
    } else if (type->base == "CUtlVector" || type->base == "CNetworkUtlVectorBase" ||
               type->base == "CUtlVectorEmbeddedNetworkVar") {
      // For example, "CUtlVector< int32 >" gets an element decoder for "int32", while the vector's
      // own value is read as unsigned 32-bit.
      if (!type->generic)
        return unexpected(malformed_tables("ProtoFlattenedSerializerFieldT", "var_type_sym",
                                           "vector type " + *type_text + " has no element type"));
      field->model = FieldModel::VariableArray;
      field->element_decoder = FieldDecoder::from_field(type->generic->base, props);
      field->decoder = FieldDecoder::of(FieldDecoder::Kind::Unsigned32, props);
    } else {
      // Char arrays stay Simple and are read as one value. For example, "uint32[4]" is a
      // FixedArray with count 4, while "char[128]" is Simple.
      field->model = type->count >= 1 && type->base != "char" ? FieldModel::FixedArray : FieldModel::Simple;
      field->decoder = FieldDecoder::from_field(type->base, props);
    }
    // Replaces only the decoder: the model chosen above is kept, and every field of a serializer
    // named CCSGameModeRules is affected.
    if (serializer_name == "CCSGameModeRules" || field->var_name == "m_pGameModeRules")
      field->decoder = FieldDecoder::of(FieldDecoder::Kind::GameModeRules, props);
    return std::shared_ptr<const Field>(std::move(field));
  }

  const common::CSvcMsgFlattenedSerializer& msg_;
  const std::unordered_map<std::string, std::shared_ptr<const Serializer>>& existing_;
  std::vector<std::shared_ptr<const Field>> built_;
  std::unordered_map<int32_t, std::shared_ptr<const std::string>> send_nodes_;
  std::unordered_map<std::string, std::shared_ptr<const FieldType>> types_;
  std::unordered_map<std::string, std::shared_ptr<const Serializer>> made_;
  std::vector<std::string> order_;
};

}  // namespace

// The data field begins with a varint byte length, followed by the flattened serializer message
// itself. The scratch buffer backs the returned byte run when the reader cannot hand out a view
// directly.
ParseResult<> on_send_tables(ParserCore& core, std::span<const uint8_t> payload) {
  auto tables = common::CDemoSendTables::decode(payload);
  if (!tables) return unexpected(ParserError::protobuf_decode(std::move(tables).error()));
  const std::string& data = tables->data.get();
  stream::SliceReader r(data);
  const uint32_t size = r.read_var_u32();
  stream::ByteBuffer scratch;
  const stream::ByteRun run = r.read_bytes_view(size, scratch);
  if (!run.complete)
    return unexpected(malformed_tables("CDemoSendTables", "data", "the serializer message passes the end of the data"));
  auto msg = common::CSvcMsgFlattenedSerializer::decode(run.bytes);
  if (!msg) return unexpected(ParserError::protobuf_decode(std::move(msg).error()));

  // Lookups see serializers from earlier send tables as well as those built from this message.
  SerializerBuilder builder(*msg, core.context.serializers);
  auto built = builder.build();
  if (!built) return built;
  // Entries with the same name are overwritten. Fields already holding an older serializer keep it
  // through their shared pointer.
  for (const auto& [name, serializer] : builder.made()) core.context.serializers[name] = serializer;
  return {};
}

ParseResult<> on_packet_entities(ParserCore& core, const common::CSvcMsgPacketEntities& msg) {
  const int32_t n = msg.updated_entries.get();
  // A zero or negative count leaves every slot unchanged.
  if (n <= 0) return {};
  Context& ctx = core.context;
  FieldReader& fields = core.entity_layer.field_reader;
  stream::SliceReader r(msg.entity_data.get());
  const bool events = core.wants(Interest::ENTITY_EVENTS);
  // Each entry adds its read delta plus one to the index. For example, deltas 0, 0, 4 give slots
  // 0, 1 and 6.
  int64_t index = -1;
  for (int32_t e = 0; e < n; ++e) {
    index += int64_t{r.read_ubit_var()} + 1;
    if (index >= static_cast<int64_t>(kMaxEntities))
      return unexpected(ParserError::entity(EntityError{EntityError::Kind::IndexNotFound, index, {}, {}, {}}));
    Entity& slot = ctx.entities.slots[static_cast<size_t>(index)];
    // Two bits select the command: 0 update, 1 leave, 2 create, 3 (the default branch) delete.
    switch (r.read_bits(2)) {
      case 0: {  // update
        // Decodes onto the state and class that the slot's last create or update left behind.
        if (!fields.read_fields(r, *slot.klass->serializer, slot.state))
          return unexpected(ParserError::malformed_entity_data(slot.klass->name));
        if (events) {
          // An observer error stops the message at once, and the remaining entries are not read.
          auto ok = core.notify(Interest::ENTITY_EVENTS,
                                [&](Observer& o) { return o.on_entity(ctx, EntityEvent::Updated, slot); });
          if (!ok) return ok;
        }
        break;
      }
      case 1:  // leave
        // Leaving changes nothing: the slot keeps its class, state and index.
        break;
      case 2: {  // create
        // Reads the class id with the width the class table sets, then a 17-bit serial. The
        // following varint is read only to move past it.
        const int32_t class_id = static_cast<int32_t>(static_cast<uint32_t>(r.read_bits(ctx.classes.class_id_bits)));
        const uint32_t serial = static_cast<uint32_t>(r.read_bits(17));
        (void)r.read_var_u32();
        if (class_id < 0 || static_cast<size_t>(class_id) >= ctx.classes.list.size())
          return unexpected(ParserError::class_not_found_id(class_id));
        const std::shared_ptr<const Class>& klass = ctx.classes.list[static_cast<size_t>(class_id)];
        auto& parsed = ctx.baselines.parsed;
        auto cached = parsed.find(class_id);
        // A class's baseline is parsed from its raw bytes on first use and cached. A class with no
        // raw baseline caches an empty state.
        if (cached == parsed.end()) {
          FieldState baseline;
          if (const auto* raw = ctx.baselines.find(class_id)) {
            stream::SliceReader br{std::span<const uint8_t>(**raw)};
            if (!fields.read_fields(br, *klass->serializer, baseline))
              return unexpected(ParserError::malformed_entity_data(klass->name));
          }
          cached = parsed.emplace(class_id, std::move(baseline)).first;
        }
        slot.index = static_cast<int32_t>(index);
        slot.serial = serial;
        slot.klass = klass;
        // The copy shares the baseline's child lists, so the create costs little until the field
        // updates below change them.
        slot.state = cached->second;
        // The create's own field data is applied on top of the baseline copy.
        if (!fields.read_fields(r, *klass->serializer, slot.state))
          return unexpected(ParserError::malformed_entity_data(klass->name));
        if (events) {
          auto ok = core.notify(Interest::ENTITY_EVENTS,
                                [&](Observer& o) { return o.on_entity(ctx, EntityEvent::Created, slot); });
          if (!ok) return ok;
        }
        break;
      }
      default: {  // delete
        // Observers are told before the index is reset, so they still see the entity. Only the
        // index becomes -1; the class and state remain in the slot.
        if (events) {
          auto ok = core.notify(Interest::ENTITY_EVENTS,
                                [&](Observer& o) { return o.on_entity(ctx, EntityEvent::Deleted, slot); });
          if (!ok) return ok;
        }
        slot.index = -1;
        break;
      }
    }
  }
  return {};
}

}  // namespace demo_parser::entity
