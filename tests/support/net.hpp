#pragma once
// Plain loopback client connections for tests of the listeners, and a plain-http listener that only counts who
// came, for tests that a client never goes there.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

using namespace std::chrono_literals;

// A connection to 127.0.0.1:`port`, or -1 when it is refused.
int connect_to(std::uint16_t port);
// Sends every byte (stops quietly when the peer has gone).
void send_all(int fd, std::string_view bytes);
// Everything the peer sends until it closes, or until the scaled `limit` passes.
std::string read_all(int fd, std::chrono::milliseconds limit = 10s);
// Connects, sends `text`, answers everything until the peer closes ("<refused>" when it could not connect).
std::string request(std::uint16_t port, std::string_view text, std::chrono::milliseconds limit = 10s);

// A live plain-http server on 127.0.0.1: every connection is counted and answered 200 with a body that would pass
// for a good answer, so that a client that does come here gets something to take.
class PlainHttpListener {
 public:
  explicit PlainHttpListener(std::string body = "ok");
  ~PlainHttpListener();
  PlainHttpListener(const PlainHttpListener&) = delete;
  PlainHttpListener& operator=(const PlainHttpListener&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path_and_query`.
  std::string url(std::string_view path_and_query = "/") const;
  // Connections made so far, those still waiting in the backlog included.
  int contacted();

 private:
  void serve();
  void accept_one();
  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> contacted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
