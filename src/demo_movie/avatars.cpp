/*
 * Looks up avatar picture addresses by fetching each player's XML community profile over libcurl
 * and taking the address out of its avatarFull element. fetch filters and de-duplicates the ids
 * and runs the requests on one multi handle, with at most max_parallel in flight. Each finished
 * body goes to answer_of, which checks the transfer and status before parse_avatar and
 * on_avatar_domain vet the address. demo_movie_avatars answers from state.avatars under avatars_mu
 * first, fetches only the misses, and merges what was found back into that map.
 */
#include "demo_movie/avatars.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/curl.hpp"
#include "base/text.hpp"
#include "demo_movie/demo_movie.hpp"

namespace demo_movie::avatars {

namespace {

// The body cap is 256 KiB. Both the length a response declares and the bytes it actually streams
// are held to it.
constexpr std::size_t kMaxProfile = 256 * 1024;
// parse_avatar takes the text between the first kOpen and the next kClose after it.
constexpr std::string_view kOpen = "<avatarFull><![CDATA[";
constexpr std::string_view kClose = "]]></avatarFull>";

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Fetch {
  std::string id;
  std::string body;
  bool refused = false;  // declared or streamed past the limit
  base::CurlHandle easy;
};

// Write callback: appends each chunk unless the declared length or the running total would pass
// kMaxProfile. Returning 0 makes libcurl abort the transfer with an error, which answer_of also
// treats as no answer. declared stays -1 when no length is known, so then only the streamed total
// can trip the cap.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* f = static_cast<Fetch*>(user);
  const std::size_t n = size * count;
  curl_off_t declared = -1;
  curl_easy_getinfo(f->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared > static_cast<curl_off_t>(kMaxProfile) || f->body.size() + n > kMaxProfile) {
    f->refused = true;
    return 0;  // ends the transfer
  }
  f->body.append(data, n);
  return n;
}

// Stops before the body when the answer declares more than the limit.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* f = static_cast<Fetch*>(user);
  const std::size_t n = size * count;
  // A bare CRLF ends a header block, so this is when the Content-Length of that block is known.
  if (n == 2 && data[0] == '\r' && data[1] == '\n') {
    curl_off_t declared = -1;
    curl_easy_getinfo(f->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > static_cast<curl_off_t>(kMaxProfile)) {
      f->refused = true;
      return 0;
    }
  }
  return n;
}

// The profile request of one id: no redirect is followed, and the time-out covers the whole request.
bool make_easy(Fetch& f, const FetchSettings& s) {
  // The id goes into the path unescaped. make_easy is only called from fetch, which passes only
  // ids that looks_like_steam_id accepts (17 digits).
  const std::string url = "https://" + s.community_host + "/profiles/" + f.id + "/?xml=1";
  base::HttpPolicy policy;
  policy.timeout = s.timeout;
  policy.ca_pem = s.ca_pem;
  auto handle = base::CurlHandle::open(url, policy);
  if (!handle) return false;
  // CURLOPT_PRIVATE carries &f so fetch can find this Fetch again from the finished easy handle.
  handle->set(CURLOPT_HTTPGET, 1L)
      .set(CURLOPT_WRITEFUNCTION, on_body)
      .set(CURLOPT_WRITEDATA, &f)
      .set(CURLOPT_HEADERFUNCTION, on_header)
      .set(CURLOPT_HEADERDATA, &f)
      .set(CURLOPT_PRIVATE, &f);
  if (!handle->ready()) return false;
  // The handle is moved in only after every option is set. A failed set-up leaves f without a
  // handle, and the later loops skip it.
  f.easy = std::move(*handle);
  return true;
}

std::optional<std::string> answer_of(Fetch& f, CURLcode code, std::string_view domain) {
  // A transfer error, a refused body or a non-2xx status all give no address. The body is turned
  // into UTF-8 lossily before it is parsed.
  if (code != CURLE_OK || f.refused) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(f.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::nullopt;
  return parse_avatar(base::lossy_utf8(f.body), domain);
}

}  // namespace

bool looks_like_steam_id(std::string_view text) {
  return text.size() == 17 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool on_avatar_domain(std::string_view address, std::string_view domain) {
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme) || domain.empty()) return false;
  for (char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || space(c) || c == '\\' || c == '@' || c == '"' || c == '\'' || c == '<' ||
        c == '>') {
      return false;
    }
  }
  std::string_view rest = address.substr(kScheme.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // An empty host, a leading dot or an empty label (two dots in a row) is refused before the
  // comparison.
  if (host.empty() || host.front() == '.' || host.find("..") != std::string_view::npos) return false;
  std::string lowered;
  for (char c : host) {
    const char l = lower(c);
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '.' || l == '-')) return false;
    lowered += l;
  }
  std::string want;
  for (char c : domain) want += lower(c);
  // The comparison ignores case because both sides were lowered.
  return lowered == want || (lowered.size() > want.size() && lowered.ends_with(want) &&
                             lowered[lowered.size() - want.size() - 1] == '.');
}

std::optional<std::string> parse_avatar(std::string_view profile, std::string_view avatar_domain) {
  const std::size_t open = profile.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view after = profile.substr(open + kOpen.size());
  const std::size_t close = after.find(kClose);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view address = trim(after.substr(0, close));
  if (!on_avatar_domain(address, avatar_domain)) return std::nullopt;
  return std::string(address);
}

std::map<std::string, std::string> fetch(const std::vector<std::string>& misses, const FetchSettings& settings) {
  std::map<std::string, std::string> found;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& id : misses) {
    // Keeps the first occurrence of each id in request order. Malformed ids are dropped without
    // notice.
    if (looks_like_steam_id(id) && seen.insert(id).second) ids.push_back(id);
  }
  if (ids.empty()) return found;
  base::curl_init();
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return found;
  // The connection cap is the same max_parallel that start_more applies to transfers.
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(settings.max_parallel));

  // The vector is sized once up front, so the Fetch pointers handed to libcurl never move.
  std::vector<Fetch> fetches(ids.size());
  std::size_t next = 0, running = 0;
  auto start_more = [&] {
    // A max_parallel of 0 is treated as 1 here.
    while (running < std::max<std::size_t>(settings.max_parallel, 1) && next < ids.size()) {
      Fetch& f = fetches[next++];
      // next has already been advanced, so next - 1 is the index of f.
      f.id = ids[next - 1];
      if (!make_easy(f, settings)) continue;
      if (curl_multi_add_handle(multi, f.easy.get()) != CURLM_OK) {
        f.easy.reset();
        continue;
      }
      ++running;
    }
  };
  start_more();
  while (running > 0) {
    int still = 0;
    // On a multi-handle failure the loop stops. Transfers still out are torn down below, and the
    // addresses found so far are answered.
    if (curl_multi_perform(multi, &still) != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Fetch* f = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &f);
      if (auto address = answer_of(*f, m->data.result, settings.avatar_domain)) found[f->id] = *address;
      curl_multi_remove_handle(multi, f->easy.get());
      f->easy.reset();
      --running;
    }
    start_more();
    // Waits up to 200 ms for socket activity instead of spinning between perform calls.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 200, nullptr);
  }
  // After an early break, removes any easy handle still attached before the multi handle is
  // cleaned up.
  for (auto& f : fetches) {
    if (f.easy) {
      curl_multi_remove_handle(multi, f.easy.get());
      f.easy.reset();
    }
  }
  curl_multi_cleanup(multi);
  return found;
}

}  // namespace demo_movie::avatars

namespace demo_movie {

// Duplicate ids are answered once. An id with no cached or fetched address is absent from the
// answer. Failures are never cached, so such ids are asked again on the next call.
nlohmann::ordered_json demo_movie_avatars(DemoMovie& state, const std::vector<std::string>& steam_ids) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  std::vector<std::string> misses;
  {
    std::lock_guard lock(state.avatars_mu);
    for (const auto& id : steam_ids) {
      if (answer.contains(id)) continue;
      auto it = state.avatars.find(id);
      if (it != state.avatars.end()) answer[id] = it->second;
      else misses.push_back(id);
    }
  }
  if (misses.empty()) return answer;
  // No lock while the requests are out; two overlapping calls may both ask, and the later merge wins.
  auto found = avatars::fetch(misses, state.settings.avatars);
  {
    std::lock_guard lock(state.avatars_mu);
    for (const auto& [id, address] : found) state.avatars[id] = address;
  }
  // The answer takes the fetched addresses from the local map, not from the shared cache that
  // another call may have changed meanwhile.
  for (const auto& [id, address] : found) answer[id] = address;
  return answer;
}

}  // namespace demo_movie
