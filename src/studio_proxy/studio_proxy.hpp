#pragma once
// Studio proxies: lower-resolution copies made by one worker, kept in a bounded cache.
#include <condition_variable>
#include <mutex>

#include "shell/app.hpp"

namespace studio_proxy {

struct Proxies {
  std::mutex mu;
  std::condition_variable cv;
  bool worker_started = false;
};

// Allows the proxy folder to the interface and trims the cache once, on a thread of its own.
void start(shell::App& app);

}  // namespace studio_proxy
