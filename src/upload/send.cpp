// Part uploads: one thread per send runs a libcurl multi loop with up to three requests. The progress ticker, the
// retry pauses and each attempt's stall watchdog are deadlines of that same loop, and cancelling the transfer wakes
// it, so nothing of a send outlives it and no extra threads are needed.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <list>

#include "base/curl.hpp"
#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "upload/upload.hpp"

namespace upload {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each read callback hands over at most this many bytes (256 KiB), and the client's upload buffer
// is set to the same size.
constexpr std::size_t kChunk = 256 * 1024;
// This counts the first attempt: a Retryable outcome on the third attempt ends the part with
// "uploadFailed".
constexpr int kAttempts = 3;
// The most PartRuns kept in `running` at once, counting parts in a retry pause as well as parts
// sending.
constexpr std::size_t kInFlight = 3;

// Used only for the diagnostic line on a status outside 2xx; any status not listed reads "<unknown
// status code>".
const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

// Only bytes 0x20 to 0x7E and tab.
bool printable(std::string_view s) {
  // An ETag containing any other byte is treated as absent.
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// Done carries the ETag, Retryable leads to a pause or to "uploadFailed" after kAttempts, Failed
// carries its error code, and Cancelled answers "uploadCancelled".
enum class Outcome { Done, Retryable, Failed, Cancelled };

struct Send;

// One part: its attempts, one at a time, and the pause between them.
struct PartRun {
  // `target` points into the caller's parts vector, which must outlive run_parts.
  Send* send = nullptr;
  const PartTarget* target = nullptr;
  // Counts the attempts begun: 1 once the first begin_attempt has run.
  int attempt = 0;
  // True while this part is counted in the transfer's `retrying`; it is set on the first retry and
  // removed when the part finishes.
  bool retry_mark = false;
  // Set only by finish_part; sweep removes finished runs from the list.
  bool finished = false;
  std::optional<Clock::time_point> resume_at;  // in a retry pause until then

  // The running attempt.
  base::CurlHandle easy;
  curl_slist* headers = nullptr;
  int fd = -1;
  std::uint64_t pos = 0;  // body bytes handed over, net of rewinds
  // Unlike `pos`, this never goes down on a rewind, so a body being sent again still counts as
  // activity.
  std::uint64_t counter = 0;  // bytes handed over, for the watchdog
  std::uint64_t reported = 0;  // bytes this attempt added to `sent`
  // read_errno and read_short record why read_body aborted, so that answered can report the cause
  // rather than the client's generic abort error.
  int read_errno = 0;
  bool read_short = false;
  // baseline is `counter` at the last watchdog look, t0 is when it was last seen to change, and
  // next_poll is the next look.
  std::uint64_t baseline = 0;
  Clock::time_point t0, next_poll;
};

// Holds the state of one send_file call on its stack; the loop thread alone touches it, except for
// the transfer's atomics and the token.
struct Send {
  shell::App* app = nullptr;
  std::string id;
  std::shared_ptr<Transfer> transfer;
  std::filesystem::path path;
  // When false, `sent` and `total` are left untouched and no progress is emitted.
  bool report = false;
  Timing timing;
  std::string ca_pem;
  CancelToken token;
  CURLM* multi = nullptr;

  // A std::list keeps each PartRun at a fixed address, which matters because the easy handle
  // carries &p as its read, seek and private data; remove_if erases entries without moving the
  // others.
  std::list<PartRun> running;
  // Holds only the first failure; finish_part ignores any later ones.
  std::optional<std::string> error;
  // Filled in completion order and sorted by part number at the end.
  std::vector<SentPart> finished;
};

// The wake-up of a blocked loop on cancellation; the handle is withdrawn before the loop ends.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  // May run on the cancelling thread. Under `mu`, a null handle means send_file has withdrawn it
  // before cleanup, so no wakeup reaches a freed multi handle.
  void wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t nitems, void* user) {
  auto* p = static_cast<PartRun*>(user);
  std::uint64_t left = p->target->size - p->pos;
  // The read never passes the part's end even though the file keeps going: for a 300 KiB part, the
  // first call takes 256 KiB and the second takes the remaining 44 KiB.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({size * nitems, kChunk, left}));
  // Returning 0 tells the client that the body is complete.
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = ::read(p->fd, buffer, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    p->read_errno = errno;
    return CURL_READFUNC_ABORT;
  }
  if (n == 0) {
    // The file shrank under us: the range can no longer be sent whole.
    p->read_short = true;
    return CURL_READFUNC_ABORT;
  }
  auto got = static_cast<std::uint64_t>(n);
  p->pos += got;
  p->counter += got;
  // Only when reporting; `reported` keeps this attempt's share so that a rewind or the attempt's
  // end can take it back.
  if (p->send->report) {
    p->send->transfer->sent.fetch_add(got);
    p->reported += got;
  }
  return static_cast<std::size_t>(n);
}

// The client rewinds when it must send the body again on a fresh connection.
int seek_body(void* user, curl_off_t offset, int origin) {
  auto* p = static_cast<PartRun*>(user);
  // Only absolute seeks to a point already handed over are served; any other seek is refused with
  // CURL_SEEKFUNC_CANTSEEK.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > p->pos) return CURL_SEEKFUNC_CANTSEEK;
  auto to = static_cast<std::uint64_t>(offset);
  // The file position is the part's offset plus the body offset: for a part at 1 MiB, a rewind to
  // 0 seeks to 1 MiB.
  if (::lseek(p->fd, static_cast<off_t>(p->target->offset + to), SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
  std::uint64_t back = p->pos - to;
  p->pos = to;
  if (p->send->report) {
    // Only what this attempt added is withdrawn, so `sent` never loses bytes it did not gain: a
    // rewind from 512 KiB to 0 with 512 KiB reported subtracts 512 KiB.
    std::uint64_t take = std::min(back, p->reported);
    p->send->transfer->sent.fetch_sub(take);
    p->reported -= take;
  }
  return CURL_SEEKFUNC_OK;
}

// The response body is not kept; only the status and the ETag header are read.
std::size_t discard(char*, std::size_t size, std::size_t nitems, void*) { return size * nitems; }

// The handle is taken off the multi before it is freed. Each resource is cleared after release, so
// a second call does nothing.
void release_attempt(PartRun& p) {
  if (p.easy) {
    curl_multi_remove_handle(p.send->multi, p.easy.get());
    p.easy.reset();
  }
  if (p.headers != nullptr) {
    curl_slist_free_all(p.headers);
    p.headers = nullptr;
  }
  if (p.fd >= 0) {
    ::close(p.fd);
    p.fd = -1;
  }
}

// The first error cancels the send's child token, which stops the other parts and wakes the loop;
// the transfer's own token is left as it was.
void finish_part(PartRun& p, base::Result<SentPart> result) {
  Send& s = *p.send;
  p.finished = true;
  if (p.retry_mark) s.transfer->retrying.fetch_sub(1);
  if (result) {
    s.finished.push_back(std::move(*result));
  } else if (!s.error) {
    s.error = std::move(result.error());
    s.token.cancel();
  }
}

// Ends the running attempt with its outcome and moves the part on: done, retry pause, or failure.
void conclude(PartRun& p, Outcome outcome, std::optional<std::string> etag = std::nullopt, std::string code = {}) {
  Send& s = *p.send;
  release_attempt(p);
  // Whatever the outcome, this attempt's bytes are withdrawn, and Done adds back the full part
  // size, so each finished part counts exactly once. For example, a 1000-byte part with a 200-byte
  // rewind reports 1000, loses 1000 here, and gains 1000.
  if (s.report) {
    s.transfer->sent.fetch_sub(p.reported);
    p.reported = 0;
  }
  switch (outcome) {
    case Outcome::Done:
      if (s.report) s.transfer->sent.fetch_add(p.target->size);
      finish_part(p, SentPart{p.target->part_number, std::move(etag)});
      return;
    case Outcome::Cancelled:
      finish_part(p, base::fail("uploadCancelled"));
      return;
    case Outcome::Failed:
      finish_part(p, base::fail(std::move(code)));
      return;
    case Outcome::Retryable:
      // `attempt` counts the attempts begun, so this is reached once the third attempt has ended
      // retryably.
      if (p.attempt >= kAttempts) {
        finish_part(p, base::fail("uploadFailed"));
        return;
      }
      if (!p.retry_mark) {
        p.retry_mark = true;
        s.transfer->retrying.fetch_add(1);
      }
      // With the defaults, the pause after the first attempt is 1 s and the pause after the second
      // is 3 s.
      p.resume_at = Clock::now() + (p.attempt == 1 ? s.timing.first_pause : s.timing.second_pause);
      return;
  }
}

// Logs the cause and then retries; request-building errors take this path too, so they also get up
// to kAttempts tries.
void transport_failure(PartRun& p, std::string_view what) {
  base::diag(fmt::format("upload: {}", what));
  conclude(p, Outcome::Retryable);
}

// Opens the file and puts one PUT of the part's range on the loop.
void begin_attempt(PartRun& p) {
  Send& s = *p.send;
  ++p.attempt;
  p.resume_at.reset();
  // Each attempt sends the range from its start, with fresh counters.
  p.pos = p.counter = p.reported = 0;
  p.read_errno = 0;
  p.read_short = false;

  // The guard resolved the path earlier; it could have been swapped for a link or something else since.
  p.fd = base::open_regular(s.path, O_RDONLY).value_or(-1);
  // A file that cannot be opened as a regular file fails the part at once, with no retry.
  if (p.fd < 0) return conclude(p, Outcome::Failed, {}, "clipNotFound");
  if (::lseek(p.fd, static_cast<off_t>(p.target->offset), SEEK_SET) < 0) {
    return conclude(p, Outcome::Failed, {}, "clipNotFound");
  }

  // The length is always the part size; header_dropped keeps the caller's own Content-Length and
  // the connection headers out of the list.
  p.headers = curl_slist_append(nullptr, fmt::format("Content-Length: {}", p.target->size).c_str());
  for (const auto& [name, value] : p.target->headers) {
    if (header_dropped(name)) continue;
    if (!header_name_valid(name) || !header_value_valid(value)) {
      // The headers are the same on each attempt, so an invalid one makes every attempt fail the
      // same way, and the part ends as "uploadFailed".
      return transport_failure(p, "a request header is not valid");
    }
    // An empty value needs the client's "Name;" form to be sent at all.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    p.headers = curl_slist_append(p.headers, line.c_str());
  }
  // The client would otherwise wait for a "100 Continue" before large bodies.
  p.headers = curl_slist_append(p.headers, "Expect:");
  // A null list here means an append failed.
  if (p.headers == nullptr) return transport_failure(p, "could not build the request");

  // No time-out: stalls are the watchdog's; a redirect is an answer, never followed with the body.
  base::HttpPolicy policy;
  policy.ca_pem = s.ca_pem;
  auto handle = base::CurlHandle::open(p.target->url, policy);
  if (!handle) return transport_failure(p, "could not build the request: " + handle.error());
  // READDATA, SEEKDATA and PRIVATE all point at this PartRun, which therefore must not move while
  // the handle lives.
  handle->set(CURLOPT_VERBOSE, 0L)
      .set(CURLOPT_UPLOAD, 1L)
      .set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(p.target->size))
      .set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kChunk))
      .set(CURLOPT_READFUNCTION, &read_body)
      .set(CURLOPT_READDATA, &p)
      .set(CURLOPT_SEEKFUNCTION, &seek_body)
      .set(CURLOPT_SEEKDATA, &p)
      .set(CURLOPT_WRITEFUNCTION, &discard)
      .set(CURLOPT_HTTPHEADER, p.headers)
      .set(CURLOPT_PRIVATE, &p);
  if (auto ready = handle->ready(); !ready) {
    return transport_failure(p, "could not build the request: " + ready.error());
  }
  p.easy = std::move(*handle);
  CURL* e = p.easy.get();
  if (curl_multi_add_handle(s.multi, e) != CURLM_OK) {
    return transport_failure(p, "could not start the request");
  }
  // The watchdog starts over with the counter at 0 and a fresh time base.
  p.baseline = 0;
  p.t0 = Clock::now();
  p.next_poll = p.t0 + s.timing.watchdog_poll;
}

// The storage's answer to a finished request.
void answered(PartRun& p, CURLcode code) {
  if (code != CURLE_OK) {
    // Read failures are checked first because the abort they cause surfaces only as a generic
    // transfer error.
    if (p.read_errno != 0) return transport_failure(p, "reading the file failed: " + base::errno_text(p.read_errno));
    if (p.read_short) return transport_failure(p, "the file ended before the part did");
    return transport_failure(p, curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(p.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    base::diag(fmt::format("upload: storage answered {} {}", status, reason_phrase(status)));
    // 403 fails as "uploadExpired", and 408, 429 and 5xx are retried; any other status fails,
    // including 3xx, since redirects are not followed.
    if (status == 403) return conclude(p, Outcome::Failed, {}, "uploadExpired");
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return conclude(p, Outcome::Retryable);
    return conclude(p, Outcome::Failed, {}, "uploadFailed");
  }
  curl_header* h = nullptr;
  // Takes the last "etag" header of the final request, looked up without regard to case; it counts
  // only when printable.
  if (curl_easy_header(p.easy.get(), "etag", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h != nullptr && printable(h->value)) {
    return conclude(p, Outcome::Done, std::string(h->value));
  }
  // Part 0, the whole object, may finish without an ETag; a numbered part needs one.
  if (p.target->part_number == 0) return conclude(p, Outcome::Done);
  return conclude(p, Outcome::Failed, {}, "uploadFailed");
}

void emit_progress(Send& s) { s.app->emit("upload://progress", progress_json(s.id, *s.transfer)); }

// Steps 10 and 11 of a send, and the ticker around them: everything on this thread.
void run_parts(Send& s, const std::vector<PartTarget>& parts) {
  std::size_t next = 0;
  // The first tick is sent at once, before any part starts.
  auto next_tick = Clock::now();
  if (s.report) {
    emit_progress(s);
    next_tick += s.timing.tick;
  }
  // Stops starting parts as soon as an error is recorded.
  auto start_more = [&] {
    while (!s.error && s.running.size() < kInFlight && next < parts.size()) {
      auto& p = s.running.emplace_back();
      p.send = &s;
      p.target = &parts[next++];
      begin_attempt(p);
    }
  };
  // begin_attempt can finish a part at once, so a sweep follows every call to start_more.
  auto sweep = [&] { s.running.remove_if([](const PartRun& p) { return p.finished; }); };

  start_more();
  sweep();
  while (!s.running.empty()) {
    // Sleep until the next deadline, something on the sockets, or a cancellation.
    auto now = Clock::now();
    // The sleep is capped at one second.
    auto until = now + 1s;
    if (s.report) until = std::min(until, next_tick);
    for (const auto& p : s.running) {
      // A paused part wakes the loop at its resume time, and a sending part at its next watchdog
      // look.
      if (p.resume_at) until = std::min(until, *p.resume_at);
      else if (p.easy) until = std::min(until, p.next_poll);
    }
    // Rounding up keeps the poll from ending just before the deadline; a past deadline gives a
    // wait of 0.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    // The poll is skipped when already cancelled; a cancellation during the poll wakes it through
    // the Waker.
    if (!s.token.cancelled()) curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(std::max<long>(wait, 0)), nullptr);

    if (s.token.cancelled()) {
      // Every running request is abandoned, every pause cut short.
      for (auto& p : s.running) conclude(p, Outcome::Cancelled);
    } else {
      int still = 0;
      curl_multi_perform(s.multi, &still);
      int left = 0;
      // Handles are matched to their part through PRIVATE; a message whose handle is no longer the
      // part's current one, or whose part has finished, is ignored.
      while (CURLMsg* m = curl_multi_info_read(s.multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
        auto* p = static_cast<PartRun*>(priv);
        CURLcode code = m->data.result;
        if (p != nullptr && p->easy.get() == m->easy_handle && !p->finished) answered(*p, code);
      }
      now = Clock::now();
      for (auto& p : s.running) {
        if (p.finished) continue;
        // Each watchdog_poll, any movement of `counter` resets t0; with the defaults of a 3 s look
        // and a 45 s stall, the attempt ends at the fifteenth look in a row without progress.
        if (p.easy && now >= p.next_poll) {
          p.next_poll += s.timing.watchdog_poll;
          if (p.counter != p.baseline) {
            p.baseline = p.counter;
            p.t0 = now;
          } else if (now - p.t0 >= s.timing.stall) {
            base::diag(fmt::format("upload: nothing sent for {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(s.timing.stall).count()));
            conclude(p, Outcome::Retryable);
          }
        } else if (p.resume_at && now >= *p.resume_at && !s.token.cancelled()) {
          // A paused part starts its next attempt once its resume time has passed, unless the send
          // has been cancelled.
          begin_attempt(p);
        }
      }
    }
    sweep();
    start_more();
    sweep();
    if (s.report && Clock::now() >= next_tick) {
      emit_progress(s);
      // Taking the later of the two keeps a slow iteration from causing a burst of catch-up ticks.
      next_tick = std::max(next_tick + s.timing.tick, Clock::now());
    }
  }
}

}  // namespace

// Accepts only letters, digits and the HTTP token punctuation; an empty name is rejected.
bool header_name_valid(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool header_value_valid(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Control bytes other than tab, and DEL, are refused; bytes from 0x80 up pass.
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

bool header_dropped(std::string_view name) {
  static constexpr std::string_view owned[] = {"host",    "content-length", "transfer-encoding", "connection",
                                               "keep-alive", "te",        "upgrade",           "expect",
                                               "proxy-connection"};
  // Compared without regard to case, so "Content-Length" and "content-length" are both dropped.
  return std::any_of(std::begin(owned), std::end(owned), [&](std::string_view o) { return base::equals_ignore_case(o, name); });
}

base::Result<PartTarget> read_part_target(const nlohmann::json& v) {
  namespace j = base::json;
  VEL_TRY(auto rec, j::Record::open(v, {"partNumber", "offset", "size", "url", "headers"}, "struct PartTarget"));
  PartTarget t;
  VEL_TRY(t.part_number, rec.required("partNumber", j::read_u32));
  VEL_TRY(t.offset, rec.required("offset", j::read_u64));
  VEL_TRY(t.size, rec.required("size", j::read_u64));
  VEL_TRY(t.url, rec.required("url", j::read_string));
  VEL_TRY(t.headers, rec.required("headers", [](const nlohmann::json& h) -> base::Result<std::map<std::string, std::string>> {
    // Headers must be a JSON object whose values are all strings.
    if (!h.is_object()) return base::fail("invalid type: " + j::describe(h) + ", expected a map");
    std::map<std::string, std::string> out;
    for (auto it = h.begin(); it != h.end(); ++it) {
      VEL_TRY(auto value, j::read_string(it.value()));
      out.emplace(it.key(), std::move(value));
    }
    return out;
  }));
  return t;
}

nlohmann::ordered_json sent_parts_json(const std::vector<SentPart>& parts) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : parts) {
    nlohmann::ordered_json j;
    j["partNumber"] = p.part_number;
    // The ETag is null when the part finished without one.
    j["etag"] = base::json::or_null(p.etag);
    out.push_back(std::move(j));
  }
  return out;
}

base::Result<std::vector<SentPart>> send_file(shell::App& app, Transfers& transfers, const std::string& id,
                                              const std::string& path, const std::vector<PartTarget>& parts,
                                              bool report) {
  // Only .mp4 and .jpg files inside the clips folder may be sent.
  VEL_TRY(auto canonical, file_in_clips(app, path, {"mp4", "jpg"}));
  auto transfer = transfers.get(id);
  // A closed or never-opened transfer answers as cancelled.
  if (!transfer) return base::fail("uploadCancelled");
  for (const auto& p : parts) {
    if (!p.url.starts_with("https://")) return base::fail("uploadFailed");
  }
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return base::fail("clipNotFound");
  auto length = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t total = 0;
  for (const auto& p : parts) {
    // Each range must fit in the file as it is now; the subtraction avoids overflow. For example,
    // with a length of 100, offset 90 and size 20 fails because 20 > 10.
    if (p.offset > length || p.size > length - p.offset) return base::fail("uploadFailed");
    // The total saturates at UINT64_MAX instead of wrapping.
    total = p.size > UINT64_MAX - total ? UINT64_MAX : total + p.size;
  }
  if (report) {
    transfer->total.store(total);
    transfer->sent.store(0);
  }

  base::curl_init();
  auto settings = transfers.send_settings();
  Send s;
  s.app = &app;
  s.id = id;
  s.transfer = transfer;
  s.path = canonical;
  s.report = report;
  s.timing = settings.timing;
  s.ca_pem = std::move(settings.test_ca_pem);
  s.multi = curl_multi_init();
  if (s.multi == nullptr) return base::fail("uploadFailed");

  // A child token lets the send's own failure stop only this send, while cancelling the transfer
  // still reaches it.
  s.token = transfer->cancel.child();
  auto waker = std::make_shared<Waker>();
  waker->multi = s.multi;
  // The callback holds the Waker by shared_ptr because it may still be running after the
  // subscription is dropped.
  auto subscription = s.token.on_cancel([waker] { waker->wake(); });

  run_parts(s, parts);

  // The order matters: drop the subscription, withdraw the handle under the lock, then clean up,
  // so that a late wake either sees null or finishes first.
  subscription.reset();
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_cleanup(s.multi);

  base::Result<std::vector<SentPart>> result;
  // The transfer's own cancellation is checked first, so a user cancel answers "uploadCancelled"
  // even when a part error was recorded.
  if (transfer->cancel.cancelled()) {
    result = base::fail("uploadCancelled");
  } else if (s.error) {
    result = base::fail(*s.error);
  } else {
    std::stable_sort(s.finished.begin(), s.finished.end(),
                     [](const SentPart& a, const SentPart& b) { return a.part_number < b.part_number; });
    result = std::move(s.finished);
  }
  // A final progress event is sent whatever the result.
  if (report) emit_progress(s);
  return result;
}

}  // namespace upload
