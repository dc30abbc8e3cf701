// The stdio front end's reading of request lines: raw bodies taken out of the line without loosening the strict
// reader, and lines of any length split, answered and refused over real pipes.
#include "shell/stdio_frontend.hpp"
#include "shell/line_splitter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "support/wait.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string b64(std::string_view s) { return base::base64_encode(s); }

TEST(RequestLine, RawBodiesAreTakenOnlyFromValidLines) {
  struct Case {
    std::string line;
    json id;
    std::optional<std::string> body;  // a command with this body (none: a command without one)
    std::string err;                  // else this error
  };
  const std::string ab = b64(std::string("ab\0\xff\n", 5));
  const Case cases[] = {
      {R"({"id":1,"cmd":"w","headers":{"X-Position":"5"},"body64":")" + ab + R"("})", 1,
       std::string("ab\0\xff\n", 5), ""},
      {R"({"body64":"",  "cmd":"w","id":"s"})", "s", std::string(), ""},
      // The field is the outer object's member, not a key inside a string or inside the arguments.
      {R"({"id":2,"cmd":"w","args":{"note":"\"body64\":\"QQ==\"","body64":"QQ=="},"body64":"Qg=="})", 2,
       std::string("B"), ""},
      {R"({"id":3,"cmd":"w","args":{"body64":"QQ=="}})", 3, std::nullopt, ""},
      // Escapes in the key or the value read as the strict reader reads them.
      {R"({"id":4,"cmd":"w","body\u0036\u0034":"Q\u0051=="})", 4, std::string("A"), ""},
      {R"({"id":5,"cmd":"w","body64":"QQ\/A"})", 5, std::string("A\x0f\xc0", 3), ""},
      // Whatever is wrong around a good body is refused as the whole line would be.
      {R"({"id":6,"cmd":"w","body64":"QQ==","body64":"QQ=="})", 6, std::nullopt,
       "invalid request: duplicate field `body64`"},
      {R"({"id":7,"cmd":"w","body\u0036\u0034":"QQ==","body64":"QQ=="})", 7, std::nullopt,
       "invalid request: duplicate field `body64`"},
      {R"({"id":8,"cmd":"w","body64":"QQ==",})", 8, std::nullopt, "*"},
      {R"({"id":9,"cmd":"w","body64":"QQ=="} x)", 9, std::nullopt, "*"},
      {R"({"id":10,"cmd":"w" "body64":"QQ=="})", 10, std::nullopt, "*"},
      {"{\"id\":11,\"cmd\":\"w\",\"body64\":\"QQ==\",\"h\":\"\x01\"}", 11, std::nullopt, "*"},
      {"{\"id\":12,\"cmd\":\"w\",\"body64\":\"QQ==\",\"h\":\"\xff\"}", 12, std::nullopt, "*"},
      {R"({"id":13,"cmd":"w","body64":"QQ="})", 13, std::nullopt, "invalid request: body64 is not base64"},
      {R"({"id":14,"cmd":"w","body64":7})", 14, std::nullopt, "invalid request: body64 is not base64"},
      {R"({"id":15,"cmd":"w","body64":"Q Q=="})", 15, std::nullopt, "invalid request: body64 is not base64"},
      {R"({"id":16,"body64":"QQ=="})", 16, std::nullopt, "invalid request: neither cmd nor ctl"},
  };
  for (const auto& c : cases) {
    auto request = shell::read_request_line(c.line);
    if (c.err.empty()) {
      auto* cmd = std::get_if<shell::CommandRequest>(&request);
      ASSERT_NE(cmd, nullptr) << c.line;
      EXPECT_EQ(cmd->id, c.id) << c.line;
      EXPECT_EQ(cmd->cmd, "w");
      EXPECT_EQ(cmd->body, c.body) << c.line;
    } else {
      auto* bad = std::get_if<shell::BadRequest>(&request);
      ASSERT_NE(bad, nullptr) << c.line;
      EXPECT_EQ(bad->id, c.id) << c.line;
      if (c.err == "*") {
        EXPECT_TRUE(bad->text.starts_with("invalid request: ")) << bad->text;
      } else {
        EXPECT_EQ(bad->text, c.err) << c.line;
      }
    }
  }
  auto request = shell::read_request_line(R"({"id":1,"cmd":"w","headers":{"X-Position":"5"},"body64":"QQ=="})");
  EXPECT_EQ(std::get<shell::CommandRequest>(request).headers, (std::map<std::string, std::string>{{"x-position", "5"}}));
  request = shell::read_request_line(R"({"id":1,"ctl":"window.state","body64":"QQ=="})");
  EXPECT_EQ(std::get<shell::ControlRequest>(request).name, "window.state");

  // Memory handed in is kept by a line without a raw body and holds the body of a line with one.
  std::string memory(std::size_t{2} << 20, 'x');
  const char* storage = memory.data();
  request = shell::read_request_line(R"({"id":1,"cmd":"w"})", &memory);
  ASSERT_EQ(memory.data(), storage);
  request = shell::read_request_line(R"({"id":1,"cmd":"w","body64":"QUJD"})", &memory);
  EXPECT_EQ(std::get<shell::CommandRequest>(request).body, "ABC");
  EXPECT_EQ(std::get<shell::CommandRequest>(request).body->data(), storage);
}

TEST(RequestLine, TheIdOfALineCutShort) {
  const std::pair<std::string, json> cases[] = {
      {R"({"id":7,"cmd":"w","body64":"QUFB)", 7},
      {R"( {"cmd":"w", "id" : {"n":[1,"}"]},"body64":"QUFB)", json{{"n", {1, "}"}}}},
      {R"({"id":"a\"b","cmd)", "a\"b"},
      {R"({"cmd":"w","body64":"QUFB)", nullptr},  // no id before the cut
      {R"({"id":12)", nullptr},                    // the number may go on
      {R"({"id":01,"cmd":"w")", nullptr},          // not valid JSON
      {R"({"x":[1,2 "id":3,)", nullptr},
      {R"([{"id":3})", nullptr},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(shell::id_at_start(text), id) << text;
}

// Lines split from a stream fed in pieces of any size down to single bytes: each byte is looked at once for the
// newline, however long its line and however the buffer grows and moves under it.
TEST(LineSplitter, EachByteIsExaminedOnceInPiecesOfAnySize) {
  constexpr std::size_t kLimit = 5000;
  const std::string long_line(4000, 'l');
  const std::string too_long = "{\"id\":9," + std::string(12000, 't');
  std::string input = "a\n\n" + long_line + "\n" + too_long + "\nb\n" + long_line + "\nlast";
  const std::vector<std::string> expected = {"a", "", long_line, too_long, "b", long_line, "last"};
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    // A first buffer far smaller than a line, so that it grows and the unfinished line moves to its front.
    shell::LineSplitter split(kLimit, 16, 1024);
    std::vector<std::string> lines;
    const shell::LineSplitter::LineFn keep = [&](std::string_view line) { lines.emplace_back(line); };
    for (std::size_t at = 0; at < input.size();) {
      const auto space = split.space();
      ASSERT_FALSE(space.empty());
      const std::size_t n = std::min({piece, space.size(), input.size() - at});
      std::copy_n(input.data() + at, n, space.data());
      split.added(n, keep);
      at += n;
    }
    split.finish(keep);
    EXPECT_EQ(split.examined(), input.size());
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (expected[i] == too_long) {
        // Handed on once, as soon as it passed the limit, with its start; the rest was read past.
        EXPECT_GT(lines[i].size(), kLimit);
        EXPECT_TRUE(too_long.starts_with(lines[i])) << i;
      } else {
        EXPECT_EQ(lines[i], expected[i]) << i;
      }
    }
    // However long a line, the buffer never holds more than the limit and one first buffer.
    EXPECT_LE(split.capacity(), kLimit + 16);
  }
}

// A front end on pipes, with its own application and main loop; commands echo their body back as raw bytes.
// Both live for the rest of the process, as the front end's threads do.
struct PipedFrontEnd {
  explicit PipedFrontEnd(std::size_t limit) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    to_app = in[1];
    from_app = out[0];
    app = new shell::App(shell::Folders{});
    front = new shell::StdioFrontEnd(*app, in[0], out[1], limit);
    static std::vector<void*> kept;
    kept.push_back(app);
    kept.push_back(front);
    front->start(
        // The body's memory goes back for the next one, as the application's commands give it back, before the
        // answer: once a test has the answer, the next line finds the memory there.
        [this, f = front](shell::CommandRequest r, shell::ReplyFn reply) {
          std::string echo = r.body.value_or("");
          if (r.body) {
            {
              std::lock_guard lock(mu);
              bodies.push_back({r.body->data(), r.body->capacity()});
            }
            f->reuse_body(std::move(*r.body));
          }
          reply({shell::FrontEndReply::Kind::OkBytes, std::move(echo)});
        },
        [](const std::string&, const nlohmann::json&, shell::ReplyFn reply) {
          reply({shell::FrontEndReply::Kind::Ok, "null"});
        });
    loop = std::thread([a = app] { a->run_loop(); });
  }

  // Feeds `input` in pieces of `piece` bytes from another thread, then ends the input.
  void feed(std::string input, std::size_t piece) {
    feeder = std::thread([this, input = std::move(input), piece] {
      for (std::size_t at = 0; at < input.size();) {
        auto n = ::write(to_app, input.data() + at, std::min(piece, input.size() - at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(to_app);
    });
  }

  // Writes `input` now (the front end reads meanwhile); `end_input` closes it.
  void send(std::string_view input) {
    while (!input.empty()) {
      auto n = ::write(to_app, input.data(), input.size());
      if (n <= 0) return;
      input.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void end_input() { ::close(to_app); }

  // The next `count` answer lines, or fewer when the wait runs out.
  std::vector<json> answers(std::size_t count) {
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(30s);
    std::size_t looked = 0;  // pending[0, looked) holds no newline
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto nl = pending.find('\n', looked);
      if (nl != std::string::npos) {
        out.push_back(json::parse(pending.substr(0, nl)));
        pending.erase(0, nl + 1);
        looked = 0;
        continue;
      }
      looked = pending.size();
      pollfd p{from_app, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[1 << 16];
      auto n = ::read(from_app, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  void finish() {
    if (feeder.joinable()) feeder.join();
    loop.join();  // the end of input ends the main loop
  }

  shell::App* app;
  shell::StdioFrontEnd* front;
  int to_app, from_app;
  std::thread loop, feeder;
  std::string pending;
  // Where each raw body the commands got was stored, and how much room it had.
  struct Storage {
    const char* data;
    std::size_t capacity;
  };
  std::mutex mu;
  std::vector<Storage> bodies;
};

std::string raw_answer(const json& answer) {
  std::string out;
  EXPECT_TRUE(base::base64_decode(answer.at("ok64").get<std::string>(), out)) << answer.dump();
  return out;
}

TEST(StdioFrontEnd, LinesOverTheLimitAreAnsweredAndSkippedWhole) {
  constexpr std::size_t kLimit = 4096;
  PipedFrontEnd fe(kLimit);
  const std::string body(3000, '\x5a');
  auto sized = [](int id, std::size_t size) {
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":"w","pad":")";
    line += std::string(size - line.size() - 2, 'p') + "\"}";
    return line;
  };
  std::string input;
  input += R"({"id":1,"cmd":"w","body64":")" + b64(body) + "\"}\n";
  // Far over the limit, the id first; the rest of it must not be read as lines of their own.
  input += R"({"id":2,"cmd":"w","body64":")" + std::string(100000, 'A') + "\"}\n";
  // The id lies beyond the limit: answered without one.
  input += R"({"cmd":"w","body64":")" + std::string(10000, 'A') + R"(","id":3})" "\n";
  input += sized(4, kLimit) + "\n" + sized(5, kLimit + 1) + "\n";
  // Several lines in one piece, and a last line without its newline.
  input += R"({"id":6,"ctl":"x"})" "\n\n" R"({"id":7,"cmd":"w"})" "\n" R"({"id":8,"cmd":"w","body64":"QQ=="})";
  fe.feed(input, 777);
  auto answers = fe.answers(8);
  fe.finish();
  ASSERT_EQ(answers.size(), 8u);
  std::map<std::string, json> by_id;
  for (const auto& a : answers) by_id[a["id"].dump()] = a;
  ASSERT_EQ(by_id.size(), 8u) << json(answers).dump().substr(0, 2000);
  const json too_long = shell::line_too_long(kLimit);
  EXPECT_EQ(too_long, "invalid request: line longer than 4096 bytes");
  EXPECT_EQ(raw_answer(by_id["1"]), body);
  EXPECT_EQ(by_id["2"], json({{"id", 2}, {"err", too_long}}));
  EXPECT_EQ(by_id["null"], json({{"id", nullptr}, {"err", too_long}}));
  EXPECT_EQ(raw_answer(by_id["4"]), "");
  EXPECT_EQ(by_id["5"], json({{"id", 5}, {"err", too_long}}));
  EXPECT_EQ(by_id["6"], json({{"id", 6}, {"ok", nullptr}}));
  EXPECT_EQ(raw_answer(by_id["7"]), "");
  EXPECT_EQ(raw_answer(by_id["8"]), "A");
}

TEST(StdioFrontEnd, LongLinesArriveWholeInAnyPieces) {
  // Lines longer than the first buffer make it grow and move, and a smaller body follows a larger one into its
  // memory; every body comes back byte for byte.
  PipedFrontEnd fe(std::size_t{16} << 20);
  std::vector<std::string> bodies;
  std::string input;
  for (std::size_t size : {900000, 1700000, 300000, 2500000}) {
    const auto i = bodies.size();
    std::string body(size + i, '\0');
    for (std::size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>((k * 31 + i) >> 3);
    input += R"({"id":)" + std::to_string(i) + R"(,"cmd":"w","body64":")" + b64(body) + "\"}\n";
    bodies.push_back(std::move(body));
  }
  fe.feed(input, 100000);
  auto answers = fe.answers(bodies.size());
  fe.finish();
  ASSERT_EQ(answers.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(answers[i]["id"], i);
    EXPECT_TRUE(raw_answer(answers[i]) == bodies[i]) << i;
  }
}

// A raw body is decoded into the memory of the last one, also when a line without a body comes between them: a
// body of megabytes in fresh memory costs more than decoding it.
TEST(StdioFrontEnd, ABodyIsDecodedIntoTheMemoryOfTheLastOne) {
  PipedFrontEnd fe(std::size_t{16} << 20);
  const std::string first(std::size_t{3} << 20, 'f'), second(std::size_t{2} << 20, 's');
  fe.send(R"({"id":1,"cmd":"w","body64":")" + b64(first) + "\"}\n");
  ASSERT_EQ(fe.answers(1).size(), 1u);
  fe.send(R"({"id":2,"cmd":"w"})" "\n");
  ASSERT_EQ(fe.answers(1).size(), 1u);
  fe.send(R"({"id":3,"cmd":"w","body64":")" + b64(second) + "\"}\n");
  const auto last = fe.answers(1);
  fe.end_input();
  fe.finish();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(raw_answer(last[0]) == second);
  std::lock_guard lock(fe.mu);
  ASSERT_EQ(fe.bodies.size(), 2u);
  EXPECT_EQ(fe.bodies[1].data, fe.bodies[0].data);
  EXPECT_GE(fe.bodies[1].capacity, first.size());
}

}  // namespace
