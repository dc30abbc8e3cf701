// The packet walk: the network messages inside a packet command, classified by id, applied where the parser needs
// them and handed to the observers that asked for their category.
#include <array>
#include <cmath>

#include "demo_parser/parser/parser.hpp"
#include "demo_parser/proto/ids.hpp"
#include "demo_parser/stream/slice_reader.hpp"
#include "demo_parser/string_table/messages.hpp"

namespace demo_parser {

namespace {

// Ids below this bound are classified once into a table. Any larger id is Skip without running the
// tests, so every category range below has to stay under 512 to be recognized.
constexpr uint32_t kCategoryTableSize = 512;

// Tested in this order; the first that matches decides (so 200 is a base user message).
using Category = Parser::Category;

// The two enumeration lookups take a signed value, so each one is guarded by id <= INT32_MAX
// before the cast value is used. An id that no test claims falls through to Skip.
Category classify_slow(uint32_t id) {
  const int32_t v = static_cast<int32_t>(id);
  if (id <= INT32_MAX && cs2::ECstrike15UserMessages::try_from(v)) return Category::Cs2User;
  if (id >= 450 && id <= 453) return Category::Cs2GameEvent;
  if ((id >= 40 && id <= 63) || (id >= 70 && id <= 79 && id != 73)) return Category::Svc;
  if (id <= INT32_MAX && common::EBaseUserMessages::try_from(v)) return Category::BaseUser;
  if (id >= 200 && id <= 214) return Category::BaseGameEvent;
  switch (id) {
    case 0: case 1: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 11: case 12: case 13: case 15:
      return Category::Net;
    default:
      return Category::Skip;
  }
}

// A function-local static: it is filled on the first call by running classify_slow over every id
// from 0 to 511, and is reused from then on.
const std::array<Category, kCategoryTableSize>& category_table() {
  static const std::array<Category, kCategoryTableSize> table = [] {
    std::array<Category, kCategoryTableSize> t{};
    for (uint32_t i = 0; i < kCategoryTableSize; ++i) t[i] = classify_slow(i);
    return t;
  }();
  return table;
}

// Example: id 300 reads entry 300 of the table, and id 600 is Skip at once.
inline Category classify(uint32_t id) { return id < kCategoryTableSize ? category_table()[id] : Category::Skip; }

using namespace message;

// Used only to label decode errors. Every id outside the applied set gets an empty name.
const char* applied_message_name(uint32_t id) {
  switch (id) {
    case kServerInfo:
      return "CSvcMsgServerInfo";
    case kCreateStringTable:
      return "CSvcMsgCreateStringTable";
    case kUpdateStringTable:
      return "CSvcMsgUpdateStringTable";
    case kPacketEntities:
      return "CSvcMsgPacketEntities";
    case kGameEventList:
      return "CSvcMsgGameEventList";
    case kGameEvent:
      return "CSvcMsgGameEvent";
    default:
      return "";
  }
}

// A message whose declared size passes the end of its packet decodes as the missing bytes would make it: not at all.
ParserError truncated(uint32_t id) {
  return ParserError::protobuf_decode(
      proto::DecodeError{{{applied_message_name(id), ""}}, "the message passes the end of its packet"});
}

// Refuses incomplete bytes before decoding, so a message cut short by its packet is never partly
// applied. decode_reuse fills msg in place, which lets the reused Parser members keep their
// storage from one message to the next.
template <class M>
ParseResult<> decode_checked(uint32_t id, M& msg, std::span<const uint8_t> bytes, bool complete) {
  if (!complete) return unexpected(truncated(id));
  auto ok = proto::decode_reuse(msg, bytes);
  if (!ok) return unexpected(ParserError::protobuf_decode(std::move(ok).error()));
  return {};
}

// log2(max_classes) + 1 in double precision, truncated; below 1 gives 0.
uint32_t class_id_bits(const proto::Opt<int32_t>& max_classes) {
  // Example: max_classes 1000 gives log2 of about 9.97, plus 1 is 10.97, truncated to 10 bits;
  // max_classes 1 gives 0 + 1 = 1 bit; absent, 0 or negative gives 0.
  if (!max_classes || *max_classes < 1) return 0;
  return static_cast<uint32_t>(std::log2(static_cast<double>(*max_classes)) + 1.0);
}

}  // namespace

// Each message is an id as a ubit var followed by a byte size as a varint. The loop stops once
// fewer than 8 bits remain, so trailing padding bits are ignored.
ParseResult<> Parser::dem_packet(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  stream::SliceReader r(data);
  Context& ctx = core_.context;
  while (r.bits_left() >= 8) {
    const uint32_t id = r.read_ubit_var();
    const uint32_t size = r.read_var_u32();
    const Category category = classify(id);
    // Messages that no one reads are stepped over by size, without being viewed or copied.
    if (!needs_bytes(category, id)) {
      r.skip_bytes(size);
      continue;
    }
    // The view may point into message_scratch_, so bytes are only valid until the next read.
    // run.complete is false when the declared size passes the end of the packet; categories that
    // only notify still pass on whatever bytes were read.
    const stream::ByteRun run = r.read_bytes_view(size, message_scratch_);
    const std::span<const uint8_t> bytes = run.bytes;
    ParseResult<> result;
    switch (category) {
      case Category::Skip:
        break;
      case Category::Cs2User:
        result = core_.notify(Interest::CS2_USER_MESSAGES,
                              [&](Observer& o) { return o.on_cs2_user_message(ctx, id, bytes); });
        break;
      case Category::Cs2GameEvent:
        result = core_.notify(Interest::CS2_GAME_EVENTS,
                              [&](Observer& o) { return o.on_cs2_game_event(ctx, id, bytes); });
        break;
      case Category::Svc:
        // The parser applies the message before observers see it. If applying it fails, no
        // observer is told and the whole packet ends.
        result = svc_message(id, bytes, run.complete);
        if (result)
          result = core_.notify(Interest::SVC_MESSAGES, [&](Observer& o) { return o.on_svc_message(ctx, id, bytes); });
        break;
      case Category::BaseUser:
        result = core_.notify(Interest::BASE_USER_MESSAGES,
                              [&](Observer& o) { return o.on_base_user_message(ctx, id, bytes); });
        break;
      case Category::BaseGameEvent:
        if (!core_.wants(Interest::BASE_GAME_EVENTS)) break;
        result = base_game_event(id, bytes, run.complete);
        if (result)
          result = core_.notify(Interest::BASE_GAME_EVENTS,
                                [&](Observer& o) { return o.on_base_game_event(ctx, id, bytes); });
        break;
      case Category::Net:
        result = core_.notify(Interest::NET_MESSAGES, [&](Observer& o) { return o.on_net_message(ctx, id, bytes); });
        break;
    }
    // The first failure, whether from applying or from an observer, ends the walk: later messages
    // in the packet are not read.
    if (!result) return result;
  }
  return {};
}

// Whether anything reads a message of this id: an observer that asked for its category, or the parser itself. Bytes
// that nobody reads are passed over without being copied out of the packet.
bool Parser::needs_bytes(Category category, uint32_t id) const {
  switch (category) {
    case Category::Skip:
      return false;
    case Category::Cs2User:
      return core_.wants(Interest::CS2_USER_MESSAGES);
    case Category::Cs2GameEvent:
      return core_.wants(Interest::CS2_GAME_EVENTS);
    case Category::Svc:
      // ServerInfo and CreateStringTable are always read, because the parser needs them whatever
      // the observers ask for.
      if (core_.wants(Interest::SVC_MESSAGES) || id == kServerInfo || id == kCreateStringTable) return true;
      if (id == kUpdateStringTable)
        return core_.wants(Interest::APPLY_STRING_TABLES) || core_.wants(Interest::PARSE_ENTITIES);
      return id == kPacketEntities && core_.wants(Interest::PARSE_ENTITIES);
    case Category::BaseUser:
      return core_.wants(Interest::BASE_USER_MESSAGES);
    case Category::BaseGameEvent:
      return core_.wants(Interest::BASE_GAME_EVENTS);
    case Category::Net:
      return core_.wants(Interest::NET_MESSAGES);
  }
  // Reached only for a Category value outside the enumerators.
  return true;
}

ParseResult<> Parser::svc_message(uint32_t id, std::span<const uint8_t> bytes, bool complete) {
  Context& ctx = core_.context;
  switch (id) {
    case kServerInfo: {
      common::CSvcMsgServerInfo info;
      auto ok = decode_checked(id, info, bytes, complete);
      if (!ok) return ok;
      // Sets the width later entity decoding uses for class ids; a missing max_classes makes it 0.
      ctx.classes.class_id_bits = class_id_bits(info.max_classes);
      return {};
    }
    case kCreateStringTable: {
      common::CSvcMsgCreateStringTable msg;
      auto ok = decode_checked(id, msg, bytes, complete);
      if (!ok) return ok;
      return string_table::create_string_table(core_, msg);
    }
    case kUpdateStringTable: {
      const bool apply_all = core_.wants(Interest::APPLY_STRING_TABLES);
      // When neither bit is set but SVC_MESSAGES made the bytes available, the message is left
      // undecoded.
      if (!apply_all && !core_.wants(Interest::PARSE_ENTITIES)) return {};
      auto ok = decode_checked(id, update_string_table_, bytes, complete);
      if (!ok) return ok;
      if (!apply_all) {
        // Entities need the instance baselines even when nobody asked for string tables.
        const string_table::StringTable* t = ctx.string_tables.get_by_index(update_string_table_.table_id.get());
        if (!t || t->name != "instancebaseline") return {};
      }
      return string_table::update_string_table(core_, update_string_table_);
    }
    case kPacketEntities: {
      // Bytes can arrive here because an observer wants SVC_MESSAGES, so this check keeps entities
      // undecoded unless PARSE_ENTITIES is set.
      if (!core_.wants(Interest::PARSE_ENTITIES)) return {};
      auto ok = decode_checked(id, packet_entities_, bytes, complete);
      if (!ok) return ok;
      return entity::on_packet_entities(core_, packet_entities_);
    }
    default:
      return {};
  }
}

ParseResult<> Parser::base_game_event(uint32_t id, std::span<const uint8_t> bytes, bool complete) {
  Context& ctx = core_.context;
  if (id == kGameEventList) {
    common::CSvcMsgGameEventList msg;
    auto ok = decode_checked(id, msg, bytes, complete);
    if (!ok) return ok;
    // Replaces the whole list, so each later event is resolved against the most recent list.
    ctx.game_events = event::GameEventList::from_message(msg);
    return {};
  }
  if (id == kGameEvent) {
    auto ok = decode_checked(id, game_event_msg_, bytes, complete);
    if (!ok) return ok;
    // An event the list does not define has no name and no keys: it is not delivered.
    if (!event::GameEvent::build(ctx.game_events, game_event_msg_, game_event_)) return {};
    // For one event message, on_game_event is delivered before the packet walk's
    // on_base_game_event.
    return core_.notify(Interest::BASE_GAME_EVENTS, [&](Observer& o) { return o.on_game_event(ctx, game_event_); });
  }
  return {};
}

}  // namespace demo_parser
