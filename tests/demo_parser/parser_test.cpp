/*
 * Drives the parser end to end over demo files built in memory with the demo writer. It checks
 * open failures, the order of tick and command notifications, message categories in packets,
 * compressed and truncated input, memory bounds, and the resulting state of classes, string tables
 * and game events. A Recorder observer logs one line per notification for the interests it
 * declares. run opens a file, registers the observers in order and runs to the end. It returns the
 * result, the observers and the parser, so tests can compare the logs and inspect the final
 * context.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "demo_parser/parser/parser.hpp"
#include "support/demo_writer/demo_writer.hpp"

namespace demo_parser {
namespace {

using demo_writer::DemoWriter;
using demo_writer::PacketWriter;
using demo_writer::ProtoWriter;
namespace msg = demo_writer::msg;

// Views the byte span as text so payloads show verbatim in log lines.
std::string text(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Writes one line per notification; fails (with text "stop here") at the line named by `fail_at`.
class Recorder : public Observer {
 public:
  // The interest mask is fixed at construction, and fail_at names the exact log line at which add
  // returns an error.
  explicit Recorder(Interests i, std::string fail_at = {}) : interests_(i), fail_at_(std::move(fail_at)) {}
  Interests interests() override { return interests_; }

  // Notification lines in arrival order, including any line that triggered a failure.
  std::vector<std::string> log;

  ObserverResult on_demo_command(const Context&, common::EDemoCommands k, Bytes p) override {
    return add("cmd " + std::to_string(k.value) + (p.empty() ? "" : " " + text(p)));
  }
  ObserverResult on_net_message(const Context&, uint32_t id, Bytes b) override {
    return add("net " + std::to_string(id) + " " + text(b));
  }
  ObserverResult on_svc_message(const Context&, uint32_t id, Bytes) override { return add("svc " + std::to_string(id)); }
  ObserverResult on_base_user_message(const Context&, uint32_t id, Bytes) override {
    return add("user " + std::to_string(id));
  }
  ObserverResult on_base_game_event(const Context&, uint32_t id, Bytes) override {
    return add("base_event " + std::to_string(id));
  }
  ObserverResult on_tick_start(const Context& c) override { return add("start " + std::to_string(c.tick)); }
  ObserverResult on_tick_end(const Context& c) override { return add("end " + std::to_string(c.tick)); }
  ObserverResult on_game_event(const Context&, const event::GameEvent& e) override {
    std::string line = "event " + e.name();
    for (const auto& v : e.values()) line += " " + (v ? v->debug_text() : std::string("-"));
    return add(line);
  }
  ObserverResult on_string_table(const Context&, const string_table::StringTable& t,
                                 std::span<const int32_t> rows) override {
    std::string line = "table " + t.name;
    for (int32_t r : rows) line += " " + std::to_string(r);
    return add(line);
  }
  ObserverResult on_stop(const Context&) override { return add("stop"); }
  ObserverResult on_cs2_user_message(const Context&, uint32_t id, Bytes) override {
    return add("cs2_user " + std::to_string(id));
  }
  ObserverResult on_cs2_game_event(const Context&, uint32_t id, Bytes) override {
    return add("cs2_event " + std::to_string(id));
  }

 private:
  // The line is logged before the error is returned, so the log ends with the failing
  // notification; the parser reports that error as ObserverError with this text.
  ObserverResult add(std::string line) {
    const bool fail = line == fail_at_;
    log.push_back(std::move(line));
    if (fail) return unexpected(std::string("stop here"));
    return {};
  }
  Interests interests_;
  std::string fail_at_;
};

// Copies the file into a MemorySource, which Parser::from_reader takes ownership of.
ParseResult<std::unique_ptr<Parser>> open(const std::string& file) {
  std::vector<uint8_t> bytes(file.begin(), file.end());
  return Parser::from_reader(std::make_unique<stream::MemorySource>(std::move(bytes)));
}

// The parser is kept so that tests can read its context after the run; it is null when opening
// failed.
struct Run {
  ParseResult<> result;
  std::vector<std::shared_ptr<Recorder>> observers;
  std::unique_ptr<Parser> parser;
};

// Observers are registered in list order, which is also the order in which they are called; if
// opening fails the expectation records it and an empty result with no parser is returned.
Run run(const std::string& file, std::vector<std::shared_ptr<Recorder>> observers) {
  auto p = open(file);
  EXPECT_TRUE(p.has_value()) << p.error().text();
  if (!p) return {ParseResult<>(), {}, nullptr};
  for (auto& o : observers) (*p)->add_observer(o);
  auto r = (*p)->run_to_end();
  return {std::move(r), std::move(observers), std::move(*p)};
}

std::shared_ptr<Recorder> rec(Interests i, std::string fail_at = {}) {
  return std::make_shared<Recorder>(i, std::move(fail_at));
}

// Every notification interest used in these tests, without PARSE_ENTITIES, which tests add on
// their own where entity parsing is wanted.
constexpr Interests kAll = Interest::DEMO_COMMANDS | Interest::NET_MESSAGES | Interest::SVC_MESSAGES |
                           Interest::BASE_USER_MESSAGES | Interest::BASE_GAME_EVENTS | Interest::TICK_START |
                           Interest::TICK_END | Interest::STRING_TABLE_EVENTS | Interest::APPLY_STRING_TABLES |
                           Interest::STOP | Interest::CS2_USER_MESSAGES | Interest::CS2_GAME_EVENTS;

TEST(ParserOpen, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    std::string file;
    ParserError::Kind kind;
    std::string text;
  };
  // A minimal valid demo whose file info sets field 2 to 1234, read back as playback_ticks further
  // down.
  DemoWriter good;
  const std::string ok = good.finish(ProtoWriter().int32(2, 1234));
  std::string not_source2 = ok;
  // Changing this one header byte is enough for the file to be rejected as not Source 2.
  not_source2[7] = '1';
  std::string offset_at_end = ok;
  const uint32_t len = static_cast<uint32_t>(ok.size());
  // Overwrites bytes 8..11 with the file length, least significant byte first, so the file-info
  // offset points exactly at the end of the file.
  for (int i = 0; i < 4; ++i) offset_at_end[8 + i] = static_cast<char>(len >> (8 * i));
  DemoWriter bad_info;
  // Field number 0 is invalid in protobuf, so decoding the file info fails with the message name
  // in the text.
  const std::string bad_info_file = bad_info.finish(ProtoWriter().varint(0, 1));
  DemoWriter cut_info;
  std::string cut_info_file = cut_info.finish(ProtoWriter().int32(2, 1234));
  // Drops the last byte of the file-info record; the checks further down show that this does not
  // fail.
  cut_info_file.pop_back();
  const Case cases[] = {
      {"not source 2", not_source2, ParserError::Kind::UnsupportedDemo, "Supports only Source 2 replays"},
      {"short file", "PBDEM", ParserError::Kind::UnsupportedDemo, "Supports only Source 2 replays"},
      {"offset at the end", offset_at_end, ParserError::Kind::WrongFileInfoOffset, "Wrong CDemoFileInfo offset"},
      {"bad file info", bad_info_file, ParserError::Kind::ProtobufDecode, "CDemoFileInfo: field number 0"},
  };
  // Each case must fail at open, before any run, with the expected kind and text.
  for (const auto& c : cases) {
    auto p = open(c.file);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().kind(), c.kind) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(p.error().text(), c.text) << c.name;
    }
  }
  // A file-info record cut short reads its missing byte as zero: 1234 (0xD2 0x09) becomes 0xD2 0x00, 82.
  auto cut = open(cut_info_file);
  ASSERT_TRUE(cut.has_value()) << cut.error().text();
  EXPECT_EQ((*cut)->context().file_info.playback_ticks.get(), 82);
  auto p = open(ok);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->context().file_info.playback_ticks.get(), 1234);
  // Before run_to_end the tick is -1 and the entity table already holds 8192 slots.
  EXPECT_EQ((*p)->context().tick, -1);
  EXPECT_EQ((*p)->context().entities.slots.size(), 8192u);

  // A source whose every read fails; opening reports this as an IO error with the source's text
  // appended.
  class Broken : public stream::ByteSource {
   public:
    expected<size_t, std::string> read(std::span<uint8_t>) override { return unexpected(std::string("disk gone")); }
    expected<void, std::string> seek(uint64_t) override { return {}; }
  };
  auto io = Parser::from_reader(std::make_unique<Broken>());
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().text(), "IO error: disk gone");
}

TEST(RunLoop, TickNotificationsInOrder) {
  DemoWriter w;
  // Two commands at tick 0, then command 9 at the listed ticks, including two at -1, repeats and a
  // step backwards.
  w.command(1, 0, "hdr").command(3, 0, "");
  for (int32_t t : {-1, -1, 0, 0, 1, 3, 2}) w.command(9, t, "");
  auto r = run(w.finish(), {rec(Interest::TICK_START | Interest::TICK_END)});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
  // Ticks of -1 bring no notification, a repeated tick gets only one pair, the step from 3 back to
  // 2 starts tick 2 without ending tick 3, and the last tick is ended once when the stream runs
  // out.
  EXPECT_EQ(r.observers[0]->log, (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 3",
                                                            "start 2", "end 2"}));
}

TEST(RunLoop, PrologueWithoutSyncTickRunsEverythingThenEndsOnce) {
  DemoWriter w;
  w.command(1, 0, "a").command(9, 5, "b").command(9, 6, "c");
  // With no sync tick in the stream, demo commands are reported as they come, no tick ever starts,
  // and a single end -1 closes the run.
  auto r = run(w.finish(), {rec(Interest::DEMO_COMMANDS | Interest::TICK_START | Interest::TICK_END)});
  ASSERT_TRUE(r.result.has_value());
  // The file-info command at the end of the file is read too: it is part of the stream.
  EXPECT_EQ(r.observers[0]->log,
            (std::vector<std::string>{"cmd 1 a", "cmd 9 b", "cmd 9 c", "cmd 2", "end -1"}));
}

TEST(RunLoop, InterestsMaskPerObserver) {
  DemoWriter w;
  w.command(3, 0, "").command(9, 1, "x").command(0, 2, "");
  auto first = rec(Interest::DEMO_COMMANDS);
  auto second = rec(Interest::DEMO_COMMANDS | Interest::TICK_END | Interest::STOP);
  auto r = run(w.finish(), {first, second});
  ASSERT_TRUE(r.result.has_value());
  // Both observers see the same commands, including the trailing file-info command 2. Only the
  // second gets the end of tick 1 and the stop notification, which comes before the notification
  // of command 0 itself.
  EXPECT_EQ(first->log, (std::vector<std::string>{"cmd 3", "cmd 9 x", "cmd 0", "cmd 2"}));
  EXPECT_EQ(second->log,
            (std::vector<std::string>{"cmd 3", "cmd 9 x", "end 1", "stop", "cmd 0", "cmd 2", "end 2"}));
}

TEST(RunLoop, ObserverFailureStopsBeforeTheCommand) {
  DemoWriter w;
  w.command(3, 0, "").command(9, 1, "x").command(9, 2, "y");
  // Fails on its own start 2 line, before any command of tick 2 is reported.
  auto o = rec(Interest::DEMO_COMMANDS | Interest::TICK_START, "start 2");
  auto later = rec(Interest::TICK_START);
  auto r = run(w.finish(), {o, later});
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().kind(), ParserError::Kind::ObserverError);
  EXPECT_EQ(r.result.error().text(), "stop here");
  // The failing tick start is logged but the tick-2 command is not, and the later observer misses
  // start 2, so the failing observer cuts the notification loop.
  EXPECT_EQ(o->log, (std::vector<std::string>{"cmd 3", "start 1", "cmd 9 x", "start 2"}));
  EXPECT_EQ(later->log, (std::vector<std::string>{"start 1"}));  // later observers are not called
}

TEST(RunLoop, CompressedAndBrokenCommands) {
  {
    DemoWriter w;
    PacketWriter p;
    p.message(5, "");
    // The packet is written compressed, so its payload passes through snappy before the message
    // walk.
    w.command(3, 0, "").packet(1, p, 7, /*compress=*/true);
    auto o = rec(Interest::NET_MESSAGES);
    auto r = run(w.finish(), {o});
    ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
    EXPECT_EQ(o->log, (std::vector<std::string>{"net 5 "}));
  }
  {
    DemoWriter w;
    // A raw command whose bytes the snappy decoder rejects, which fails the run with a Snappy
    // error.
    w.command(3, 0, "").raw_command(0x47, 1, 3, "\x05zz");
    auto r = run(w.finish(), {rec(Interest::DEMO_COMMANDS)});
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind(), ParserError::Kind::Snappy);
  }
  {
    // A block that claims 4 GiB of output is refused before anything is allocated.
    DemoWriter w;
    w.command(3, 0, "").raw_command(0x47, 1, 6, "\xFF\xFF\xFF\xFF\x0F\x00");
    auto r = run(w.finish(), {rec(Interest::DEMO_COMMANDS)});
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind(), ParserError::Kind::Snappy);
  }
  {
    DemoWriter w;
    // Command kind 20 is outside the known enumeration, so reading it fails before any payload
    // handling.
    w.command(3, 0, "").raw_command(20, 1, 0, "");
    auto r = run(w.finish(), {rec(Interest::DEMO_COMMANDS)});
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind(), ParserError::Kind::UnknownEnumValue);
    EXPECT_EQ(r.result.error().text(), "unknown enumeration value 20");
  }
}

TEST(RunLoop, ACommandCutShortReadsItsMissingBytesAsZero) {
  // The last command declares 4 GiB: its missing bytes read as zero, but no more of them than the bounded tail.
  DemoWriter w;
  std::string file = w.command(3, 0, "").finish();
  ProtoWriter head;
  // A hand-written command header with kind 1, tick 1 and a size of 0xFFFFFFFF, followed by only
  // four real bytes.
  head.raw_varint(1).raw_varint(1).raw_varint(0xFFFFFFFFu);
  file += head.str() + "tail";
  const auto t0 = std::chrono::steady_clock::now();
  auto o = rec(Interest::DEMO_COMMANDS);
  auto r = run(file, {o});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
  EXPECT_EQ(o->log.back(), "cmd 1 tail" + std::string(kMaxZeroTail, '\0'));
  // The two-second bound checks that the declared 4 GiB is never filled or walked.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // A packet cut inside its last message: the zeros complete it and the messages before the cut are handled.
  PacketWriter p;
  // A game event for id 2 with one key of type 3 and value 7, decoded against the round_end list
  // written before it.
  p.message(207, msg::game_event(2, {{3, "", 0, 7}}));
  p.message(301, std::string(40, 'x'));
  const std::string payload = ProtoWriter().bytes(3, p.data()).str();
  std::string packet_file =
      DemoWriter()
          .packet(0, PacketWriter().message(205, msg::game_event_list({{2, {"round_end", {{3, "winner"}}}}})), 8)
          .command(3, 0, "")
          .finish();
  ProtoWriter ph;
  ph.raw_varint(7).raw_varint(1).raw_varint(static_cast<uint32_t>(payload.size()));
  // The payload loses its last 20 bytes, which falls inside the 40-byte message 301 at its end.
  packet_file += ph.str() + payload.substr(0, payload.size() - 20);
  auto events = rec(Interest::BASE_GAME_EVENTS);
  auto r2 = run(packet_file, {events});
  ASSERT_TRUE(r2.result.has_value()) << r2.result.error().text();
  // The list and the event ahead of the cut are fully handled; message 301 is not among the
  // subscribed categories, so it is not reported.
  EXPECT_EQ(events->log, (std::vector<std::string>{"base_event 205", "event round_end Int(7)", "base_event 207"}));

  // Zeros that make a decoded kind undecodable fail it as a decode error.
  std::string bad_file = DemoWriter().command(3, 0, "").finish();
  ProtoWriter bh;
  bh.raw_varint(7).raw_varint(1).raw_varint(0xFFFFFFFFu);
  bad_file += bh.str() + ProtoWriter().bytes(3, "abc").str();
  auto r3 = run(bad_file, {rec(Interest::DEMO_COMMANDS)});
  ASSERT_FALSE(r3.result.has_value());
  EXPECT_EQ(r3.result.error().kind(), ParserError::Kind::ProtobufDecode);
}

// The peak of the address space (not only touched pages), so that an allocation of a declared size shows even when
// it fails before use.
long peak_virtual_kb() {
  // Returns 0 when /proc/self/status cannot be opened or lacks a VmPeak line, so the test below
  // then measures no growth.
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmPeak: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

// Sizes of 4 GiB in a command, a snappy block, a packet message and a string table's entry count: the run ends
// quickly and the process grows by little. Measured in a child process so that nothing else in this one counts.
TEST(RunLoop, HugeDeclaredSizesUseLittleMemory) {
  DemoWriter w;
  w.command(3, 0, "");
  PacketWriter p;
  // A string table declaring 0x7FFFFFFF entries, a message whose size field claims 0xFFFFFFFF
  // bytes, and then a raw command whose snappy block claims 4 GiB of output.
  p.message(44, msg::create_string_table("big", 0x7FFFFFFF, "\x01"));
  p.message_with_size(5, 0xFFFFFFFFu, "abc");
  w.packet(1, p);
  w.raw_command(0x47, 2, 6, "\xFF\xFF\xFF\xFF\x0F\x00");
  const std::string file = w.finish();
  ProtoWriter head;
  head.raw_varint(1).raw_varint(3).raw_varint(0xFFFFFFFFu);
  // A second file whose last command declares 4 GiB but holds only four bytes.
  const std::string cut = DemoWriter().command(3, 0, "").finish() + head.str() + "tail";

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child parses both files and sends its peak growth through the pipe; _exit skips the test
  // framework's teardown in the child.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const long before = peak_virtual_kb();
    for (const std::string* f : {&file, &cut}) {
      auto parser = open(*f);
      // A file that fails to open is skipped, so only runs that started add to the growth.
      if (!parser) continue;
      (*parser)->add_observer(rec(kAll | Interest::PARSE_ENTITIES));
      (void)(*parser)->run_to_end();
    }
    const long grown = peak_virtual_kb() - before;
    (void)!write(fds[1], &grown, sizeof grown);
    _exit(0);
  }
  close(fds[1]);
  long grown_kb = -1;
  ASSERT_EQ(read(fds[0], &grown_kb, sizeof grown_kb), static_cast<ssize_t>(sizeof grown_kb));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_GE(grown_kb, 0);
  // The bound is 256 MiB of peak address space, far below any of the declared sizes.
  EXPECT_LT(grown_kb, 256 * 1024) << "kB";
}

TEST(Packets, CategoriesAndNotifications) {
  PacketWriter p;
  p.message(5, "")             // network message, empty
      .message(200, "u")       // base user message, never a base game event
      .message(73, "skipped")  // outside every category
      .message(72, "s")        // server message
      .message(301, "c")       // Counter-Strike 2 user message
      .message(450, "e")       // Counter-Strike 2 game event
      .message(201, "b")       // base game event
      .message(9999, "x");     // skipped
  DemoWriter w;
  w.command(3, 0, "").packet(1, p);
  auto all = rec(kAll);
  auto net_only = rec(Interest::NET_MESSAGES);
  auto r = run(w.finish(), {all, net_only});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
  // Messages are reported in packet order, each under its category. The packet's own demo command
  // notification, kind 7 with the raw payload, comes after all of its messages, then the file-info
  // command and the end of tick 1.
  EXPECT_EQ(all->log, (std::vector<std::string>{"cmd 3", "start 1", "net 5 ", "user 200", "svc 72", "cs2_user 301",
                                                "cs2_event 450", "base_event 201",
                                                "cmd 7 " + ProtoWriter().bytes(3, p.data()).str(), "cmd 2",
                                                "end 1"}));
  EXPECT_EQ(net_only->log, (std::vector<std::string>{"net 5 "}));
}

TEST(Packets, ServerInfoSetsTheClassIdWidth) {
  // class_id_bits is the bit length of max_classes: 1024 needs 11 bits, 1000 needs 10 and 1 needs
  // 1, while 0 or an absent field gives 0.
  const std::pair<std::optional<int32_t>, uint32_t> cases[] = {{1024, 11}, {1000, 10}, {1, 1}, {0, 0}, {std::nullopt, 0}};
  for (const auto& [max_classes, bits] : cases) {
    PacketWriter p;
    p.message(40, msg::server_info(9));  // an earlier value is replaced
    p.message(40, msg::server_info(max_classes));
    DemoWriter w;
    w.command(3, 0, "").packet(1, p);
    auto r = run(w.finish(), {rec(Interest::SVC_MESSAGES)});
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(r.parser->context().classes.class_id_bits, bits);
  }
}

TEST(Packets, MessagesCutShortByThePacketEnd) {
  // Only handed on: the bytes that are there, and the walk goes on after the size field.
  {
    PacketWriter p;
    // Declares 1000 bytes, but only two follow before the packet ends.
    p.message_with_size(5, 1000, "ab");
    DemoWriter w;
    w.command(3, 0, "").packet(1, p);
    auto o = rec(Interest::NET_MESSAGES);
    auto r = run(w.finish(), {o});
    ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
    ASSERT_FALSE(o->log.empty());
    EXPECT_EQ(o->log[0], "net 5 ab");
  }
  // Applied: a decode error.
  {
    PacketWriter p;
    // With SVC messages wanted, server info is applied, so the short body is decoded and the
    // decode fails instead of being handed on.
    p.message_with_size(40, 0xFFFFFFFFu, msg::server_info(8));
    DemoWriter w;
    w.command(3, 0, "").packet(1, p);
    auto r = run(w.finish(), {rec(Interest::SVC_MESSAGES)});
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().kind(), ParserError::Kind::ProtobufDecode);
  }
  // A malformed message that is applied stops the run; the same bytes only handed on do not.
  {
    PacketWriter p;
    p.message(205, ProtoWriter().varint(0, 0).str());
    DemoWriter w;
    w.command(3, 0, "").packet(1, p);
    auto r = run(w.finish(), {rec(Interest::BASE_GAME_EVENTS)});
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().text(), "CSvcMsgGameEventList: field number 0");
    DemoWriter w2;
    w2.command(3, 0, "").packet(1, p);
    // With only SVC_MESSAGES the game event list is not decoded, so its malformed body passes.
    EXPECT_TRUE(run(w2.finish(), {rec(Interest::SVC_MESSAGES)}).result.has_value());
  }
}

TEST(Commands, ClassInfoAndFullPackets) {
  ProtoWriter ci;
  // Three classes, with the name CWorld used by both id 0 and id 2.
  ci.message(1, ProtoWriter().int32(1, 0).bytes(2, "CWorld").bytes(3, "DT_World"))
      .message(1, ProtoWriter().int32(1, 1).bytes(2, "CCSPlayerPawn"))
      .message(1, ProtoWriter().int32(1, 2).bytes(2, "CWorld"));
  PacketWriter first;
  first.message(5, "1");
  PacketWriter second;
  second.message(5, "2");
  ProtoWriter fp1;
  fp1.message(2, ProtoWriter().bytes(3, first.data()));
  ProtoWriter fp2;
  fp2.message(2, ProtoWriter().bytes(3, second.data()));
  DemoWriter w;
  // Class info, the sync command, then two full packets at ticks 10 and 20.
  w.command(5, 0, ci.str()).command(3, 0, "").command(13, 10, fp1.str()).command(13, 20, fp2.str());
  auto o = rec(Interest::NET_MESSAGES);
  auto r = run(w.finish(), {o});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
  const Context& c = r.parser->context();
  ASSERT_EQ(c.classes.list.size(), 3u);
  EXPECT_EQ(c.classes.by_id(1)->name, "CCSPlayerPawn");
  EXPECT_EQ(c.classes.find("CWorld")->id, 2);  // the later class of the name
  EXPECT_NE(c.classes.by_id(0)->serializer, nullptr);
  // Only the message of the first full packet reaches observers, while last_full_packet_tick
  // records the later one.
  EXPECT_EQ(o->log, (std::vector<std::string>{"net 5 1"}));
  EXPECT_EQ(c.last_full_packet_tick, 20);
}

TEST(Commands, StringTablesThroughPackets) {
  using demo_writer::Entry;
  PacketWriter create;
  // userinfo gets two rows and instancebaseline one; values in instancebaseline become baselines
  // looked up by their numeric row key.
  create.message(44, msg::create_string_table("userinfo", 2, demo_writer::entries({{1, "alice", {}, "a"}, {1, "bob", {}, {}}})));
  create.message(44, msg::create_string_table("instancebaseline", 1, demo_writer::entries({{1, "7", {}, "base7"}})));
  PacketWriter update;
  // Table ids follow creation order: id 1 is instancebaseline and gets baseline key 8, while id 0
  // is userinfo and gets carol.
  update.message(45, msg::update_string_table(1, 1, demo_writer::entries({{2, "8", {}, "base8"}})));
  update.message(45, msg::update_string_table(0, 1, demo_writer::entries({{4, "carol", {}, {}}})));
  auto build = [&] {
    DemoWriter w;
    w.command(3, 0, "").packet(1, create).packet(2, update);
    return w.finish();
  };

  // Entities alone: only the baseline table is updated, and nobody is told.
  auto entities = run(build(), {rec(Interest::PARSE_ENTITIES)});
  ASSERT_TRUE(entities.result.has_value()) << entities.result.error().text();
  const Context& c = entities.parser->context();
  EXPECT_EQ(c.string_tables.tables.size(), 2u);
  EXPECT_EQ(c.string_tables.get_by_name("userinfo")->rows.size(), 2u);
  EXPECT_EQ(c.string_tables.get_by_name("instancebaseline")->rows.size(), 2u);
  ASSERT_NE(c.baselines.find(8), nullptr);
  EXPECT_EQ(std::string((*c.baselines.find(8))->begin(), (*c.baselines.find(8))->end()), "base8");

  // Every update applied, and told.
  auto o = rec(Interest::APPLY_STRING_TABLES | Interest::STRING_TABLE_EVENTS);
  auto applied = run(build(), {o});
  ASSERT_TRUE(applied.result.has_value());
  EXPECT_EQ(applied.parser->context().string_tables.get_by_name("userinfo")->rows.size(), 3u);
  // Each creation and each update is reported with the row indices it touched, in packet order;
  // carol is reported as row 3.
  EXPECT_EQ(o->log, (std::vector<std::string>{"table userinfo 0 1", "table instancebaseline 0",
                                              "table instancebaseline 1", "table userinfo 3"}));

  // Neither: updates are not applied.
  auto none = run(build(), {rec(Interest::SVC_MESSAGES)});
  // Tables are still created without these interests; only the updates are skipped.
  EXPECT_EQ(none.parser->context().string_tables.get_by_name("userinfo")->rows.size(), 2u);

  // An update of a table that does not exist.
  PacketWriter bad;
  bad.message(45, msg::update_string_table(7, 1, ""));
  DemoWriter w;
  w.command(3, 0, "").packet(1, bad);
  // An update for a table id that was never created fails the run instead of being skipped.
  auto missing = run(w.finish(), {rec(Interest::APPLY_STRING_TABLES)});
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_EQ(missing.result.error().text(), "String table not found for the given id 7");
}

TEST(Commands, StringTableSnapshot) {
  PacketWriter create;
  // instancebaseline starts with three rows, keyed 1 to 3.
  create.message(44, msg::create_string_table("instancebaseline", 3,
                                              demo_writer::entries({{1, "1", {}, "x"}, {1, "2", {}, {}}, {1, "3", {}, {}}})));
  ProtoWriter snap;
  // Two snapshot items share key 5, and the later value, FIVE, is the baseline that remains.
  snap.message(1, ProtoWriter()
                      .bytes(1, "instancebaseline")
                      .message(2, ProtoWriter().bytes(1, "5").bytes(2, "five"))
                      .message(2, ProtoWriter().bytes(1, "5").bytes(2, "FIVE")));
  DemoWriter w;
  w.command(3, 0, "").packet(1, create).command(6, 2, snap.str());
  auto o = rec(Interest::STRING_TABLE_EVENTS);
  auto r = run(w.finish(), {o});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
  const auto* t = r.parser->context().string_tables.get_by_name("instancebaseline");
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[1].key, "5");
  EXPECT_EQ(t->rows[1].index, 1);
  const auto* b = r.parser->context().baselines.find(5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string((*b)->begin(), (*b)->end()), "FIVE");
  EXPECT_EQ(o->log, (std::vector<std::string>{"table instancebaseline 0 1 2"}));  // the snapshot tells nobody

  ProtoWriter unknown;
  unknown.message(1, ProtoWriter().bytes(1, "nope"));
  DemoWriter w2;
  w2.command(3, 0, "").command(6, 1, unknown.str());
  // Even with no interests the snapshot is applied, so a name that matches no table fails the run.
  auto r2 = run(w2.finish(), {rec(0)});
  ASSERT_FALSE(r2.result.has_value());
  EXPECT_EQ(r2.result.error().text(), "String table not found for the given name nope");
}

TEST(Commands, GameEventsEndToEnd) {
  PacketWriter p;
  // Two definitions share id 5 and the later one, player_death, wins; its duplicate userid key
  // resolves to the later position.
  p.message(205, msg::game_event_list({{5, {"old", {}}},
                                       {5, {"player_death", {{1, "weapon"}, {3, "userid"}, {3, "userid"}}}},
                                       {9, {"all_types", {}}}}));
  p.message(207, msg::game_event(5, {{1, "ak47"}, {3, "", 0, 4}, {3, "", 0, 7}}));
  // One key for each type from 1 to 9, plus types 0 and 10, which have no value kind and print as
  // "-"; type 5 keeps only the low byte of 0x1FF, 255.
  p.message(207, msg::game_event(9, {{1, "q\"\\"},
                                     {2, "", 1.5f},
                                     {3, "", 0, -3},
                                     {4, "", 0, 12},
                                     {5, "", 0, 0x1FF},
                                     {6, "", 0, 0, true},
                                     {7, "", 0, 0, false, 7},
                                     {8, "", 0, 8},
                                     {9, "", 0, 9},
                                     {0, ""},
                                     {10, ""}}));
  p.message(207, msg::game_event(77, {{3, "", 0, 1}}));  // no definition: dropped
  DemoWriter w;
  w.command(3, 0, "").packet(1, p);
  auto o = rec(Interest::BASE_GAME_EVENTS);
  auto r = run(w.finish(), {o});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
  EXPECT_EQ(o->log, (std::vector<std::string>{
                        "base_event 205",
                        "event player_death String(\"ak47\") Int(4) Int(7)",
                        "base_event 207",
                        "event all_types String(\"q\\\"\\\\\") Float(1.5) Int(-3) Int(12) Byte(255) Bool(true) "
                        "U64(7) Int(8) Int(9) - -",
                        "base_event 207",
                        "base_event 207",
                    }));
  // Definitions are found by event id, and each key records its position among the message's
  // values.
  const auto* def = r.parser->context().game_events.find(5);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->name, "player_death");
  EXPECT_EQ(def->by_name.at("userid")->position, 2);
  EXPECT_EQ(def->keys[1]->position, 1);

  // Without BASE_GAME_EVENTS nothing of the category is decoded or told, even when malformed.
  PacketWriter bad;
  // A single zero byte is not a valid body for either message.
  bad.message(205, "\x00").message(207, "\x00");
  DemoWriter w2;
  w2.command(3, 0, "").packet(1, bad);
  EXPECT_TRUE(run(w2.finish(), {rec(kAll & ~Interest::BASE_GAME_EVENTS)}).result.has_value());
}

}  // namespace
}  // namespace demo_parser
