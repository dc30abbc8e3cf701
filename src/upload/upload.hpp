#pragma once
// Clip upload: the registry of transfers opened by the interface, and what the shell's close and quit rules use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "recorder/clip.hpp"
#include "shell/app.hpp"

namespace upload {

// Once cancelled, stays cancelled. A child sees its parent's cancellation; cancelling a child leaves the parent.
// Waiters subscribe a callback, so a send blocked in its network loop is woken at once rather than at its next poll.
class CancelToken {
  struct Node;

 public:
  // Keeps a callback registered until destroyed. The callback runs on the cancelling thread, outside every lock of
  // the token; it may still be running on that thread while the subscription is being destroyed, so it must only
  // touch what outlives it (or what it guards itself).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) {}
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class CancelToken;
    Subscription(std::shared_ptr<Node> node, std::uint64_t id) : node_(std::move(node)), id_(id) {}
    std::shared_ptr<Node> node_;
    std::uint64_t id_ = 0;
  };

  CancelToken() : node_(std::make_shared<Node>()) {}
  // A new token cancelled together with this one (at once, when this one already is).
  CancelToken child() const;
  void cancel() const;
  bool cancelled() const { return node_->cancelled.load(); }
  // Calls `fn` once on cancellation, or at once when already cancelled.
  [[nodiscard]] Subscription on_cancel(std::function<void()> fn) const;

 private:
  struct Node {
    std::mutex mu;
    std::atomic<bool> cancelled{false};
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    Subscription parent_link;  // the child's registration with its parent, dropped with the child
  };
  static void cancel_node(const std::shared_ptr<Node>& node);
  std::shared_ptr<Node> node_;
};

// The waits of a send. Production uses the defaults; tests scale them down.
struct Timing {
  std::chrono::milliseconds watchdog_poll{3000};  // how often an attempt's progress is looked at
  std::chrono::milliseconds stall{45000};  // no byte taken for this long ends the attempt
  std::chrono::milliseconds first_pause{1000};  // before the second attempt
  std::chrono::milliseconds second_pause{3000};  // before the third
  std::chrono::milliseconds tick{250};  // progress cadence
};

// The settings of the send engine: its timing, and an extra certificate authority (PEM) that replaces the system's
// for the loopback test server. Only tests change them (in process, or through the stdio front end's
// "upload.test_settings" control); peer verification stays on either way.
struct SendSettings {
  Timing timing;
  std::string test_ca_pem;
};

struct Transfer {
  CancelToken cancel;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> retrying{0};
};

class Transfers {
 public:
  std::shared_ptr<Transfer> get(const std::string& id) const;
  void open(const std::string& id);
  void cancel(const std::string& id);
  void close(const std::string& id);
  // One TransferProgress per entry.
  nlohmann::ordered_json list() const;
  bool empty() const;
  // Cancels every registered transfer; entries stay.
  void cancel_all();

  // What every send of this registry uses, and how long stop_all waits before it exits (seven seconds).
  SendSettings send_settings() const;
  void set_send_settings(SendSettings settings);
  std::chrono::milliseconds quit_delay() const;
  void set_quit_delay(std::chrono::milliseconds delay);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Transfer>> map_;
  mutable std::mutex settings_mu_;  // never held together with mu_
  SendSettings settings_;
  std::chrono::milliseconds quit_delay_{7000};
};

// The payload of "upload://progress" and an element of `upload_transfers`.
nlohmann::ordered_json progress_json(const std::string& id, const Transfer& t);

bool is_busy(shell::App& app);
// Cancels every transfer, emits "upload://cleanup" {"quit": quit}; with quit, exits the application with code 0
// after the registry's quit delay unless something ends it earlier.
void stop_all(shell::App& app, bool quit);

// --- part uploads ---

// One byte range of a file and where it goes.
struct PartTarget {
  std::uint32_t part_number = 0;  // 0: the whole object in one request
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string url;  // pre-signed https address
  std::map<std::string, std::string> headers;  // what the address requires
};
// Reads one element of "parts": an object (unknown keys ignored) or an array of the five values in order.
base::Result<PartTarget> read_part_target(const nlohmann::json& v);

struct SentPart {
  std::uint32_t part_number = 0;
  std::optional<std::string> etag;  // exactly as the storage sent it, quotes included
};
nlohmann::ordered_json sent_parts_json(const std::vector<SentPart>& parts);

// `upload_transfer_send`: validates, then sends the parts at most three at a time with the registry's settings;
// blocks until the send ends.
// Emits "upload://progress" while it runs when `report` is true. Answers the parts sorted by number.
base::Result<std::vector<SentPart>> send_file(shell::App& app, Transfers& transfers, const std::string& id,
                                              const std::string& path, const std::vector<PartTarget>& parts,
                                              bool report);

// Whether a header of a part may be sent: a token name that is not one the client owns (host, content-length,
// connection control), and a value without control bytes other than tab.
bool header_name_valid(std::string_view name);
bool header_value_valid(std::string_view value);
bool header_dropped(std::string_view name);

// --- upload source, cloud link, and the guard ---

// The canonical path of an existing regular file inside the clips folder whose extension is one of `allowed`
// (case-sensitive); "clipNotFound" otherwise, or the clips folder's own error text.
base::Result<std::filesystem::path> file_in_clips(shell::App& app, const std::string& path,
                                                   const std::vector<std::string>& allowed);
// Same check against a given clips folder (the part after the folder lookup).
base::Result<std::filesystem::path> file_in_folder(const std::filesystem::path& clips, const std::string& path,
                                                    const std::vector<std::string>& allowed);

// What the service needs to know of a clip before its upload.
struct UploadSource {
  std::string local_id;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> poster_path;
  std::optional<std::uint64_t> poster_bytes;
  std::optional<double> duration_seconds;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::uint64_t recorded_at_ms = 0;
  bool session = false;
  std::optional<std::string> cloud_clip_id;
  std::optional<std::string> title;
  std::optional<std::string> game;
};
nlohmann::ordered_json to_json(const UploadSource& source);
// The mapping from a clip record; it reads only the poster file's metadata.
UploadSource upload_source(const recorder::ClipFile& clip);

// `recorder_upload_source`: blocking (it may make a missing poster or details file first).
base::Result<UploadSource> recorder_upload_source(shell::App& app, const std::string& path);
// `recorder_mark_uploaded`: stores the cloud id in the clip's details file and answers the clip's record.
base::Result<recorder::ClipFile> recorder_mark_uploaded(shell::App& app, const std::string& path,
                                                        const std::string& clip_id);

}  // namespace upload
