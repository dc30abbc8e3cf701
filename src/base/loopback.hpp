#pragma once
// Loopback sockets: an owned descriptor, a listener bound to 127.0.0.1 only, and a connection whose reads wait at
// most a per-read time-out and never past an overall deadline counted from its start, so a client that trickles
// bytes cannot hold a listener. Every descriptor is close-on-exec; writes never raise SIGPIPE.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace base {

// Writes all of `bytes`, retrying interrupted and partial writes; false when a write fails.
bool send_all(int fd, std::string_view bytes);

struct ListenOptions {
  int backlog = 128;
  bool reuse_address = false;  // SO_REUSEADDR, so a restart may bind a port whose old connections linger
  bool nonblocking = false;    // accept answers Retry at once when nobody waits
};

// One accept's outcome besides a connection.
enum class AcceptError {
  Retry,      // nothing waiting, interrupted, or a client that gave up before it was taken
  Exhausted,  // out of descriptors or memory: back off before trying again
  Failed,     // anything else
};

class LoopbackListener {
 public:
  // Binds 127.0.0.1:`port` (0: a port the system picks) and listens; the system's error text on failure.
  static Result<LoopbackListener> open(std::uint16_t port, ListenOptions options = {});

  std::uint16_t port() const { return port_; }
  // The next connection (blocking unless the listener is non-blocking); close-on-exec.
  std::variant<Fd, AcceptError> accept();

 private:
  LoopbackListener(Fd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  Fd fd_;
  std::uint16_t port_ = 0;
};

struct ConnectionLimits {
  std::chrono::milliseconds read_timeout{2000};  // one read (and one write) waits at most this
  std::chrono::milliseconds deadline{5000};      // the whole connection, counted from `open`
};

// An accepted connection, put in blocking mode with send and receive time-outs of the read time-out.
class Connection {
 public:
  static Result<Connection> open(Fd fd, ConnectionLimits limits);

  enum class Read {
    Data,    // bytes were appended
    End,     // the peer closed its side
    Failed,  // the read time-out or the deadline passed, or the read failed
  };
  // Appends at most `max` bytes from one read.
  Read read_some(std::string& buf, std::size_t max = 4096);
  bool send_all(std::string_view bytes) { return base::send_all(fd_.get(), bytes); }

  // Closes without losing the reply just sent: closing with unread request bytes would reset the connection, so
  // the rest of the request is read and dropped first, for at most `linger` and `drain_limit` bytes.
  void close_after_reply(std::chrono::milliseconds linger = std::chrono::milliseconds(200),
                         std::size_t drain_limit = 256u << 10);

  int fd() const { return fd_.get(); }

 private:
  using Clock = std::chrono::steady_clock;
  Connection(Fd fd, ConnectionLimits limits)
      : fd_(std::move(fd)), limits_(limits), deadline_(Clock::now() + limits.deadline) {}
  Fd fd_;
  ConnectionLimits limits_;
  Clock::time_point deadline_;
};

}  // namespace base
