/*
 * Sets up libcurl once per process and wraps one easy handle. open creates the handle and applies
 * the transfer policy through chained set calls, and ready then reports the first option the
 * library refused.
 */
#include "base/curl.hpp"

#include <mutex>

namespace base {

void curl_init() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until the one global init finishes; later calls
  // do nothing.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHandle& CurlHandle::operator=(CurlHandle&& o) noexcept {
  if (this != &o) {
    reset();
    easy_ = o.easy_;
    refused_ = std::move(o.refused_);
    // Nulling the source's handle keeps its destructor from cleaning up the handle now owned here.
    o.easy_ = nullptr;
  }
  return *this;
}

void CurlHandle::reset() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  easy_ = nullptr;
}

std::string CurlHandle::option_name(CURLoption option) {
  // The option is named by its library name when the library knows the id, else by its numeric id.
  if (const curl_easyoption* o = curl_easy_option_by_id(option)) return std::string("option ") + o->name;
  return "option " + std::to_string(static_cast<int>(option));
}

Status CurlHandle::ready() const {
  if (easy_ == nullptr) return fail("no request handle");
  if (!refused_.empty()) return fail("the client refused " + refused_);
  return {};
}

Result<CurlHandle> CurlHandle::open(const std::string& url, const HttpPolicy& policy) {
  curl_init();
  CurlHandle h;
  h.easy_ = curl_easy_init();
  if (h.easy_ == nullptr) return fail("no request handle");
  h.set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "https")
      .set(CURLOPT_FOLLOWLOCATION, policy.max_redirects > 0 ? 1L : 0L)
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_NOSIGNAL, 1L);
  if (policy.max_redirects > 0) h.set(CURLOPT_MAXREDIRS, policy.max_redirects);
  // A zero timeout sets no option and so leaves the exchange unbounded; the millisecond count is
  // narrowed to the long the option takes.
  if (policy.timeout.count() > 0) h.set(CURLOPT_TIMEOUT_MS, static_cast<long>(policy.timeout.count()));
  if (!policy.user_agent.empty()) h.set(CURLOPT_USERAGENT, policy.user_agent.c_str());
  if (!policy.ca_pem.empty()) {
    // The client copies the authority, so the policy need not outlive the handle.
    curl_blob blob{const_cast<char*>(policy.ca_pem.data()), policy.ca_pem.size(), CURL_BLOB_COPY};
    h.set(CURLOPT_CAINFO_BLOB, &blob);
  }
  VEL_TRYV(h.ready());
  return h;
}

}  // namespace base
