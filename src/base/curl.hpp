#pragma once
// The HTTP client library's process-wide set-up.

namespace base {

// Initialises libcurl once per process, before the first handle is made; any thread, any number of times.
void curl_init();

}  // namespace base
