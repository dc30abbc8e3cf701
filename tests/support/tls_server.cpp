#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

namespace support {

namespace {

// Builds the message from the oldest queued OpenSSL error and throws; the error text stays empty
// when nothing is queued.
[[noreturn]] void die(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  throw std::runtime_error(std::string("tls server: ") + what + " " + buf);
}

// The cast to unsigned char keeps tolower defined for bytes above 127; used for header names and
// for values such as "100-continue" and "close".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Trims spaces and tabs from both ends and a trailing carriage return, e.g. " 42\r" becomes "42".
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Reason phrase for the status line when the reply names none; unlisted codes get the word
// "Status".
const char* reason_for(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Adds one extension from its text form, with the certificate as both issuer and subject because
// it signs itself; X509_add_ext copies the extension, so the local one is freed.
void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) die("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Streaming SHA-256; hex() finalizes the digest, so it is called once, after every update, and
// yields two lower-case digits per byte (64 for SHA-256).
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

// Returns the first header whose name matches case-insensitively; later duplicates are not seen.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

struct TlsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// Ignoring SIGPIPE makes a write to a peer that has gone fail with an error that write_all sees,
// instead of ending the process.
TlsServer::TlsServer() : tls_(std::make_unique<Tls>()) {
  ::signal(SIGPIPE, SIG_IGN);

  // A self-signed certificate for 127.0.0.1 that is also its own authority, so a client can trust exactly it.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("key");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  // The serial comes from the current time, masked to 31 bits so it stays positive.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::time(nullptr) & 0x7fffffff));
  // Valid from an hour ago for a week, so a small clock difference does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  add_ext(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_ext(cert, NID_subject_key_identifier, "hash");
  add_ext(cert, NID_subject_alt_name, "IP:127.0.0.1");
  // Signed only after all extensions are added, since the signature covers them.
  if (X509_sign(cert, key, EVP_sha256()) == 0) die("sign");

  // The PEM is copied into ca_pem_ before the BIO is freed, because data points into the BIO's own
  // memory.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  ca_pem_.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (tls_->ctx == nullptr) die("context");
  SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(tls_->ctx, cert) != 1 || SSL_CTX_use_PrivateKey(tls_->ctx, key) != 1) die("use cert");
  // The context keeps its own references to the certificate and key, so the local ones can be
  // freed.
  X509_free(cert);
  EVP_PKEY_free(key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("tls server: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, read back through getsockname below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("tls server: bind");
  }
  socklen_t alen = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &alen);
  port_ = ntohs(addr.sin_port);
  // The default script answers every request with a default-built HttpReply.
  script_ = [](const HttpRequest&) { return HttpReply{}; };
  // The acceptor starts last, once port_ and script_ are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() { stop(); }

void TlsServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // A second call returns here once the acceptor has been joined.
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    // Shutting the open connection sockets makes serve threads blocked in SSL_read return; the
    // notify wakes their pauses and any hang_after_body wait.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined before threads_ is taken, so no thread can be added after the swap; the
  // joins run without the lock because each serve thread takes mu_ at its end.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void TlsServer::script(Script s) {
  std::lock_guard lock(mu_);
  script_ = std::move(s);
}

std::string TlsServer::url(std::string_view path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

std::filesystem::path TlsServer::write_ca(const std::filesystem::path& path) const {
  std::ofstream(path, std::ios::binary) << ca_pem_;
  return path;
}

std::vector<HttpRequest> TlsServer::requests() const {
  std::lock_guard lock(mu_);
  return done_;
}

// Returns false when the timeout passes before n requests are recorded.
bool TlsServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_.size() >= n; });
}

std::size_t TlsServer::max_in_flight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

std::size_t TlsServer::connections() const {
  std::lock_guard lock(mu_);
  return next_connection_;
}

// True when the whole duration passed, false as soon as stop has begun.
bool TlsServer::sleep_unless_stopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

// accept4 blocks outside the lock. Because stopping_ is checked and the fd is added to open_fds_
// under the same lock stop takes, each connection is either shut by stop or closed here.
void TlsServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // An interrupted or aborted accept is retried; any other error ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    // Connections are numbered from 0 in accept order, so connections() gives how many were
    // accepted.
    std::size_t connection = next_connection_++;
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void TlsServer::serve(int fd, std::size_t connection) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  // Stamps the end time, lowers the in-flight count and records the request, waking waiters.
  auto finish = [&](HttpRequest req) {
    req.ended = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    --in_flight_;
    done_.push_back(std::move(req));
    cv_.notify_all();
  };

  // Sends at most 1 MiB per SSL_write and reports false on the first failure.
  auto write_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };

  std::string buf;  // bytes read but not used yet
  std::vector<char> chunk(1 << 20);
  // Reads at most one buffer's worth; a close or error becomes -1.
  auto read_some = [&](std::size_t limit) -> long {
    int n = SSL_read(ssl, chunk.data(), static_cast<int>(std::min(limit, chunk.size())));
    return n <= 0 ? -1 : n;
  };

  if (SSL_accept(ssl) == 1) {
    for (;;) {
      // The head.
      std::size_t end;
      bool eof = false;
      // Reads until the blank line ending the head; a head over 64 KiB or a failed read ends the
      // connection.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > (64u << 10)) {
          eof = true;
          break;
        }
        long n = read_some(chunk.size());
        if (n < 0) {
          eof = true;
          break;
        }
        buf.append(chunk.data(), static_cast<std::size_t>(n));
      }
      if (eof) break;
      std::string head = buf.substr(0, end);
      // Bytes after the head stay in buf as the start of the body or of the next request.
      buf.erase(0, end + 4);

      HttpRequest req;
      req.connection = connection;
      req.started = std::chrono::steady_clock::now();
      std::size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      std::size_t sp1 = line.find(' ');
      std::size_t sp2 = line.rfind(' ');
      // "GET /a HTTP/1.1" gives sp1 3 and sp2 6, so the target is "/a"; a line without two
      // distinct spaces ends the connection unrecorded.
      if (sp1 == std::string::npos || sp2 <= sp1) break;
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // pos sits on each "\r\n" in turn and the line after it runs to the next one; lines without
      // a colon are skipped.
      for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        std::size_t colon = h.find(':');
        if (colon != std::string::npos) req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
        pos = next;
      }
      std::uint64_t length = 0;
      // A missing or unreadable Content-Length means no body.
      if (auto cl = req.header("content-length")) length = std::strtoull(cl->c_str(), nullptr, 10);

      // The script is copied under the lock so another thread may replace it meanwhile; it sees
      // the head only, before any body is read.
      Script script;
      {
        std::lock_guard lock(mu_);
        req.index = next_index_++;
        script = script_;
        ++in_flight_;
        max_in_flight_ = std::max(max_in_flight_, in_flight_);
      }
      HttpReply reply = script(req);

      // The interim 100 Continue goes out only when the client asked for it and the reply allows
      // it.
      if (auto expect = req.header("expect"); expect && iequals(*expect, "100-continue") && reply.send_continue) {
        if (!write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
          finish(std::move(req));
          break;
        }
      }

      // The body, hashed as it comes.
      Sha256 hash;
      bool dropped = false;
      std::size_t since_pause = 0;
      // Buffered bytes are used before new reads. With length 10, read_chunk 3 and
      // drop_after_bytes 4, reads of 3 then 1 are made and the loop then stops as dropped.
      while (req.body_bytes < length) {
        if (reply.drop_after_bytes && req.body_bytes >= *reply.drop_after_bytes) {
          dropped = true;
          break;
        }
        std::uint64_t want = std::min<std::uint64_t>(length - req.body_bytes, reply.read_chunk);
        if (reply.drop_after_bytes) want = std::min(want, *reply.drop_after_bytes - req.body_bytes);
        std::size_t got;
        if (!buf.empty()) {
          got = static_cast<std::size_t>(std::min<std::uint64_t>(want, buf.size()));
          hash.update(buf.data(), got);
          buf.erase(0, got);
        } else {
          long n = read_some(static_cast<std::size_t>(want));
          if (n < 0) {
            dropped = true;
            break;
          }
          got = static_cast<std::size_t>(n);
          hash.update(chunk.data(), got);
        }
        req.body_bytes += got;
        since_pause += got;
        // A TLS read yields one record at most, so the pause comes after a whole chunk, not after every read.
        if (reply.read_pause.count() > 0 && since_pause >= reply.read_chunk) {
          since_pause = 0;
          if (!sleep_unless_stopped(reply.read_pause)) {
            dropped = true;
            break;
          }
        }
      }
      // The hash covers only the bytes read, so a dropped body is recorded incomplete with the
      // digest of its prefix.
      req.body_complete = req.body_bytes == length;
      req.body_sha256 = hash.hex();
      // Recorded, then the connection closes with no answer at all.
      if (dropped || reply.drop_before_answer) {
        finish(std::move(req));
        break;
      }
      // Holds the connection until stop begins.
      if (reply.hang_after_body) {
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return stopping_; });
        }
        finish(std::move(req));
        break;
      }
      if (reply.answer_delay.count() > 0 && !sleep_unless_stopped(reply.answer_delay)) {
        finish(std::move(req));
        break;
      }

      // The answer.
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                        (reply.reason.empty() ? std::string(reason_for(reply.status)) : reply.reason) + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      // Content-Length comes from the body size unless the script set one; a HEAD answer still
      // carries it though no body follows.
      if (!find_header(reply.headers, "content-length")) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      bool head_only = req.method == "HEAD";
      // The connection closes after this answer when the script or the client asks for it.
      bool close = reply.close || iequals(req.header("connection").value_or(""), "close");
      if (close) out += "Connection: close\r\n";
      out += "\r\n";
      // Recorded before the answer goes out, so a client that has its answer always finds its request recorded.
      finish(std::move(req));
      bool ok = write_all(out);
      std::uint64_t written = 0;
      std::string_view body = head_only ? std::string_view() : std::string_view(reply.body);
      while (ok && !body.empty()) {
        std::size_t n = std::min(body.size(), reply.write_chunk);
        // With a body of 10, write_chunk 4 and drop_after_written 6, writes of 4 then 2 go out and
        // the next n is 0, ending the connection.
        if (reply.drop_after_written) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *reply.drop_after_written - written));
        if (n == 0) {
          ok = false;
          break;
        }
        ok = write_all(body.substr(0, n));
        body.remove_prefix(n);
        written += n;
        if (ok && reply.write_pause.count() > 0) ok = sleep_unless_stopped(reply.write_pause);
      }
      // Otherwise the loop reads the next request on the same connection.
      if (!ok || close) break;
    }
  }
  SSL_free(ssl);
  std::lock_guard lock(mu_);
  // The fd leaves open_fds_ under the lock before it is closed, so stop never shuts a number
  // reused by another socket.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace support
