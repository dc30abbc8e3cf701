/*
 * Drives a demo from open to end. from_reader checks the signature, decodes the command at the
 * header's offset as the file info, and repositions at byte 16 where commands begin. run_to_end
 * reads commands in two phases: a prologue up to the sync-tick command without tick tracking, then
 * every later command with tick-start and tick-end notifications. on_demo_command sends each kind
 * to the handler that updates core_.context (classes, serializers, string tables, tick,
 * full-packet mark), then tells DEMO_COMMANDS observers.
 */
#include "demo_parser/parser/parser.hpp"

#include <cstring>

#include "demo_parser/proto/ids.hpp"
#include "demo_parser/string_table/messages.hpp"

namespace demo_parser {

namespace {

using namespace command;

// A view of the string's bytes; it is valid only while the string lives unchanged.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

const proto::MessageSchema& Parser::PacketView::schema() {
  // Field 3, the same number CDemoPacket uses, read as a view into the payload instead of a copied
  // string.
  static const proto::FieldSchema fields[] = {proto::field<proto::Kind::Bytes, &PacketView::data>(3, "data")};
  static const proto::MessageSchema s{"CDemoPacket", fields};
  return s;
}

// reader_ is declared before commands_, so it is initialized first and commands_ is built over the
// moved-in reader.
Parser::Parser(stream::SeekableReader reader, common::CDemoFileInfo info)
    : reader_(std::move(reader)), commands_(reader_), core_(std::move(info)) {}

ParseResult<std::unique_ptr<Parser>> Parser::from_reader(std::unique_ptr<stream::ByteSource> source) {
  auto created = stream::SeekableReader::create(std::move(source));
  if (!created) return unexpected(ParserError::io(std::move(created).error()));
  stream::SeekableReader reader = std::move(*created);

  const stream::Bytes signature = reader.read_bytes(8);
  // A file shorter than 8 bytes fails here too, since the size check comes first.
  if (signature.size() != 8 || std::memcmp(signature.data(), kDemoSignature, 8) != 0)
    return unexpected(ParserError::unsupported_demo());

  reader.seek(8);
  const uint32_t offset = static_cast<uint32_t>(reader.read_bits(32));
  // Whatever command sits at that offset is decoded as CDemoFileInfo; a stream that ends there
  // gives wrong_file_info_offset.
  reader.seek(offset);
  CommandReader commands(reader);
  auto first = commands.read_next_message();
  if (!first) return unexpected(std::move(first).error());
  if (!*first) return unexpected(ParserError::wrong_file_info_offset());
  const DemoMessage& m = **first;
  auto info = common::CDemoFileInfo::decode(m.payload);
  if (!info) return unexpected(ParserError::protobuf_decode(std::move(info).error()));

  reader.seek(16);
  return std::unique_ptr<Parser>(new Parser(std::move(reader), std::move(*info)));
}

ParseResult<> Parser::tick_bookkeeping(int32_t tick) {
  Context& ctx = core_.context;
  // Compared unsigned, so -1 sorts last: nothing ends before the first tick.
  if (static_cast<uint32_t>(tick) > static_cast<uint32_t>(ctx.tick)) {
    auto r = core_.notify(Interest::TICK_END, [&](Observer& o) { return o.on_tick_end(ctx); });
    if (!r) return r;
  }
  const int32_t previous = ctx.tick;
  ctx.tick = tick;
  if (tick != previous) return core_.notify(Interest::TICK_START, [&](Observer& o) { return o.on_tick_start(ctx); });
  return {};
}

ParseResult<> Parser::run_to_end() {
  // On a later call after the prologue, send tables and class info are passed over so classes are
  // not appended twice.
  const bool skip_tables = prologue_done_;
  bool ended = false;
  // Prologue commands get no tick bookkeeping. The prologue loop ends right after the sync-tick
  // command has been handled.
  if (!prologue_done_ || core_.context.tick == -1) {
    for (;;) {
      auto next = commands_.read_next_message();
      if (!next) return unexpected(std::move(next).error());
      if (!*next) {
        ended = true;
        break;
      }
      const DemoMessage& m = **next;
      if (skip_tables && (m.kind.value == kSendTables || m.kind.value == kClassInfo)) continue;
      auto r = on_demo_command(m);
      if (!r) return r;
      if (m.kind.value == kSyncTick) {
        prologue_done_ = true;
        break;
      }
    }
  }
  while (!ended) {
    auto next = commands_.read_next_message();
    if (!next) return unexpected(std::move(next).error());
    if (!*next) break;
    const DemoMessage& m = **next;
    auto r = tick_bookkeeping(m.tick);
    if (!r) return r;
    r = on_demo_command(m);
    if (!r) return r;
  }
  // Sent once at the end of every run, even when the stream ended inside the prologue.
  return core_.notify(Interest::TICK_END, [&](Observer& o) { return o.on_tick_end(core_.context); });
}

ParseResult<> Parser::on_demo_command(const DemoMessage& m) {
  const int32_t kind = m.kind.value;
  ParseResult<> handled;
  switch (kind) {
    case kStop:
      handled = core_.notify(Interest::STOP, [&](Observer& o) { return o.on_stop(core_.context); });
      break;
    case kSendTables:
      handled = entity::on_send_tables(core_, m.payload);
      break;
    case kClassInfo:
      handled = class_info(m.payload);
      break;
    case kStringTables: {
      auto msg = common::CDemoStringTables::decode(m.payload);
      if (!msg) return unexpected(ParserError::protobuf_decode(std::move(msg).error()));
      handled = string_table::dem_string_tables(core_, *msg);
      break;
    }
    case kPacket:
    case kSignonPacket: {
      auto ok = proto::decode_reuse(packet_, m.payload);
      if (!ok) return unexpected(ParserError::protobuf_decode(std::move(ok).error()));
      handled = dem_packet(packet_.data.get());
      break;
    }
    case kFullPacket:
      handled = full_packet(m.payload);
      break;
    default:
      break;
  }
  if (!handled) return handled;
  // Sent after the command's handler succeeds, including for kinds with no handler.
  return core_.notify(Interest::DEMO_COMMANDS,
                      [&](Observer& o) { return o.on_demo_command(core_.context, m.kind, m.payload); });
}

ParseResult<> Parser::class_info(std::span<const uint8_t> payload) {
  auto msg = common::CDemoClassInfo::decode(payload);
  if (!msg) return unexpected(ParserError::protobuf_decode(std::move(msg).error()));
  entity::Classes& classes = core_.context.classes;
  // Classes are appended in message order. A duplicate name replaces the earlier by_name entry,
  // while list keeps both.
  for (auto& c : msg->classes) {
    // A class whose serializer the file never sent keeps its place in the list (ids are positions) with a serializer
    // that has no fields.
    auto it = core_.context.serializers.find(c.network_name.get());
    auto serializer = it != core_.context.serializers.end() ? it->second
                                                             : entity::default_class()->serializer;
    auto klass = std::make_shared<const entity::Class>(entity::Class{c.network_name.get(), serializer, c.class_id.get()});
    classes.by_name[klass->name] = klass;
    classes.list.push_back(std::move(klass));
  }
  return {};
}

ParseResult<> Parser::full_packet(std::span<const uint8_t> payload) {
  auto msg = common::CDemoFullPacket::decode(payload);
  if (!msg) return unexpected(ParserError::protobuf_decode(std::move(msg).error()));
  Context& ctx = core_.context;
  // If ctx.tick is still -1 here, the mark stays -1 and the next full packet is applied too.
  if (ctx.last_full_packet_tick == -1) {
    // Only the first full packet is applied; a part that is missing is simply not applied.
    if (msg->string_table) {
      // String tables are applied before the packet's messages, so those messages see the tables.
      auto r = string_table::dem_string_tables(core_, *msg->string_table);
      if (!r) return r;
    }
    if (msg->packet) {
      auto r = dem_packet(bytes_of(msg->packet->data.get()));
      if (!r) return r;
    }
  }
  ctx.last_full_packet_tick = ctx.tick;
  return {};
}

}  // namespace demo_parser
