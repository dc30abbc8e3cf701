#pragma once
// The HTTP client library: its process-wide set-up, one owned request handle, and the one place a transfer's policy
// (scheme, redirects, trusted authorities, time-out, user agent) is applied.
#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

// Initialises libcurl once per process, before the first handle is made; any thread, any number of times.
void curl_init();

// What one transfer may do. Every transfer is https only, redirects included, and verifies its peer.
struct HttpPolicy {
  long max_redirects = 0;  // 0: a redirect is an answer of its own, never followed
  std::chrono::milliseconds timeout{0};  // the whole exchange, body included; 0: none (the caller watches stalls)
  std::string ca_pem;  // when set, the only authority trusted (a test server's own); else the system's
  std::string user_agent;  // empty: no User-Agent header
};

// One request handle, cleaned up with its owner. A handle on a multi stack must be removed from it first.
class CurlHandle {
 public:
  // A handle for `url` under `policy`; the error names what could not be set up.
  static Result<CurlHandle> open(const std::string& url, const HttpPolicy& policy);

  CurlHandle() = default;
  CurlHandle(CurlHandle&& o) noexcept : easy_(o.easy_), refused_(o.refused_) { o.easy_ = nullptr; }
  CurlHandle& operator=(CurlHandle&& o) noexcept;
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  ~CurlHandle() { reset(); }

  CURL* get() const { return easy_; }
  explicit operator bool() const { return easy_ != nullptr; }
  void reset();

  // Sets one option of the request's own (callbacks, method, headers). A refusal is kept: `ready` then fails.
  template <class T>
  CurlHandle& set(CURLoption option, T value) {
    if (refused_.empty() && curl_easy_setopt(easy_, option, value) != CURLE_OK) refused_ = option_name(option);
    return *this;
  }
  // Whether every option set so far was taken; else which one was refused.
  Status ready() const;

 private:
  static std::string option_name(CURLoption option);
  CURL* easy_ = nullptr;
  std::string refused_;
};

}  // namespace base
