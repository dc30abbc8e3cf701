#pragma once
// A Source 2 demo parser: opens a demo, then reads it to the end on the caller's thread and tells the registered
// observers what it finds.
#include <cstdint>
#include <memory>
#include <span>

#include "demo_parser/event/game_event.hpp"
#include "demo_parser/parser/context.hpp"
#include "demo_parser/parser/core.hpp"
#include "demo_parser/parser/demo_stream.hpp"
#include "demo_parser/parser/error.hpp"
#include "demo_parser/parser/observer.hpp"
#include "demo_parser/proto/demo.hpp"
#include "demo_parser/proto/netmessages.hpp"
#include "demo_parser/stream/byte_buffer.hpp"
#include "demo_parser/stream/byte_source.hpp"
#include "demo_parser/stream/seekable_reader.hpp"

namespace demo_parser {

inline constexpr char kDemoSignature[8] = {'P', 'B', 'D', 'E', 'M', 'S', '2', '\0'};

class Parser {
 public:
  // Checks the signature, reads the file-info record the header points to, and positions at the command stream.
  static ParseResult<std::unique_ptr<Parser>> from_reader(std::unique_ptr<stream::ByteSource> source);

  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Registers an observer (its interests are asked once) and returns a handle to it for reading results after the
  // run.
  template <class T>
  std::shared_ptr<T> add_observer(std::shared_ptr<T> observer) {
    const Interests i = observer->interests();
    core_.mask |= i;
    core_.interests.push_back(i);
    core_.observers.push_back(observer);
    return observer;
  }

  // Reads the demo to its end (DemoRunner::run_to_end).
  ParseResult<> run_to_end();

  const Context& context() const { return core_.context; }
  Interests mask() const { return core_.mask; }

  // Categories of packet messages, by id.
  enum class Category : uint8_t { Skip, Cs2User, Cs2GameEvent, Svc, BaseUser, BaseGameEvent, Net };

 private:
  Parser(stream::SeekableReader reader, common::CDemoFileInfo info);

  bool needs_bytes(Category category, uint32_t id) const;

  ParseResult<> on_demo_command(const DemoMessage& m);
  ParseResult<> class_info(std::span<const uint8_t> payload);
  ParseResult<> full_packet(std::span<const uint8_t> payload);
  ParseResult<> dem_packet(std::span<const uint8_t> data);
  ParseResult<> svc_message(uint32_t id, std::span<const uint8_t> bytes, bool complete);
  ParseResult<> base_game_event(uint32_t id, std::span<const uint8_t> bytes, bool complete);
  ParseResult<> tick_bookkeeping(int32_t tick);

  stream::SeekableReader reader_;
  CommandReader commands_;
  ParserCore core_;
  bool prologue_done_ = false;

  // A packet command decoded as a view of its payload (same schema and rules as CDemoPacket, without the copy).
  struct PacketView {
    proto::Opt<std::span<const uint8_t>> data;
    static const proto::MessageSchema& schema();
  };

  // Reused across commands and messages so that the steady state allocates nothing for them.
  PacketView packet_;
  common::CSvcMsgPacketEntities packet_entities_;
  common::CSvcMsgUpdateStringTable update_string_table_;
  common::CSvcMsgGameEvent game_event_msg_;
  event::GameEvent game_event_;
  stream::ByteBuffer message_scratch_;
};

}  // namespace demo_parser
