#pragma once
// A loopback HTTPS/1.1 server for tests of code that talks to storage or download hosts. It listens on 127.0.0.1
// with a self-signed certificate made at start (EC P-256, subject and address 127.0.0.1), serves every connection
// on a thread of its own with keep-alive, and answers each request as the test's script says: status, headers, body,
// delays, a slow reader, a drop in the middle of the body, a drop before the answer, or no answer at all. Every
// request is recorded with its headers (in the order received) and the SHA-256 of its body; bodies are not kept.
//
// Clients trust it through `ca_pem()` (in memory) or `write_ca()` (a PEM file, e.g. for `curl --cacert`).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace support {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header with that name (ASCII case-insensitive), if any.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

std::string sha256_hex(std::string_view bytes);

struct HttpRequest {
  std::size_t index = 0;  // order of arrival over the whole server, from 0
  std::size_t connection = 0;  // which connection carried it, from 0
  std::string method;
  std::string target;  // as sent: path and query
  Headers headers;
  std::uint64_t body_bytes = 0;  // bytes of the body actually read
  std::string body_sha256;  // of those bytes
  bool body_complete = false;  // the whole announced body arrived
  std::chrono::steady_clock::time_point started;  // head received
  std::chrono::steady_clock::time_point ended;  // answer begun, or connection dropped or abandoned

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// What the server does with one request. The default is a plain 200 with an empty body.
struct HttpReply {
  int status = 200;
  std::string reason;  // empty: a standard phrase
  Headers headers;  // sent in this order; "Content-Length" is added from `body` unless given here
  std::string body;

  // Reading the request body.
  bool send_continue = true;  // answer "Expect: 100-continue" with "100 Continue"
  std::size_t read_chunk = 256 * 1024;  // bytes read between two pauses (and at most per read)
  std::chrono::milliseconds read_pause{0};  // slow reader: a pause after every read
  std::optional<std::uint64_t> drop_after_bytes;  // close the connection once this many body bytes were read

  // After the body.
  bool drop_before_answer = false;  // close without a word
  bool hang_after_body = false;  // never answer; the connection stays open until the server stops
  std::chrono::milliseconds answer_delay{0};

  // Writing the answer body (downloads).
  std::size_t write_chunk = 256 * 1024;
  std::chrono::milliseconds write_pause{0};  // pause after every chunk written
  std::optional<std::uint64_t> drop_after_written;  // close after this many body bytes were written

  bool close = false;  // "Connection: close" after this answer
};

class TlsServer {
 public:
  // Sees the request's head (method, target, headers; no body yet) and its index; answers what to do.
  using Script = std::function<HttpReply(const HttpRequest& head)>;

  TlsServer();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Replaces the script; requests already being served keep the reply they got.
  void script(Script s);

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path_and_query` (which should begin with "/").
  std::string url(std::string_view path_and_query = "/") const;

  // The self-signed certificate, PEM; it is its own authority.
  const std::string& ca_pem() const { return ca_pem_; }
  // Writes the certificate to `path` and answers it.
  std::filesystem::path write_ca(const std::filesystem::path& path) const;

  // Requests whose handling has ended (answer begun, dropped or abandoned), in that order. A request is recorded
  // before its answer's first byte is written; one left hanging is recorded when the server stops.
  std::vector<HttpRequest> requests() const;
  // Waits until at least `n` requests have ended; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // The most requests that were between head and end at one moment.
  std::size_t max_in_flight() const;
  std::size_t connections() const;

  // Closes every connection and joins every thread; called by the destructor.
  void stop();

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd, std::size_t connection);
  bool sleep_unless_stopped(std::chrono::milliseconds d);

  std::unique_ptr<Tls> tls_;
  std::string ca_pem_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  Script script_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::vector<HttpRequest> done_;
  std::size_t next_index_ = 0;
  std::size_t next_connection_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
  std::thread acceptor_;
};

}  // namespace support
