#pragma once
// What an application emitted during a test, in order. The log is shared with the sink that fills it, so an
// application that outlives its test (see lasting_app.hpp) may go on emitting harmlessly.
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace testing_support {

class EventLog {
 public:
  using Entry = std::pair<std::string, nlohmann::json>;

  // Makes this log the application's event sink.
  void attach(shell::App& app) {
    app.set_event_sink([s = s_](std::string_view name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(s->mu);
      s->events.emplace_back(std::string(name), nlohmann::json::parse(payload.dump()));
    });
  }
  std::vector<Entry> all() const {
    std::lock_guard lock(s_->mu);
    return s_->events;
  }
  // The payloads of the events of one name.
  std::vector<nlohmann::json> seen(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (auto& [n, payload] : all()) {
      if (n == name) out.push_back(std::move(payload));
    }
    return out;
  }
  std::optional<nlohmann::json> last(const std::string& name) const {
    auto payloads = seen(name);
    if (payloads.empty()) return std::nullopt;
    return payloads.back();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& [n, payload] : all()) out.push_back(std::move(n));
    return out;
  }
  void clear() {
    std::lock_guard lock(s_->mu);
    s_->events.clear();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Entry> events;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace testing_support
