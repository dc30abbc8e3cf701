#pragma once
// The loopback listener the games post their state to, and its request reader with fixed limits.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/loopback.hpp"
#include "base/result.hpp"
#include "gsi/types.hpp"
#include "shell/app.hpp"

namespace gsi {

inline constexpr std::uint16_t kCs2Port = 3020;
inline constexpr std::uint16_t kDota2Port = 3021;

inline constexpr std::size_t kMaxHeaderBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 65536;

// Per-read time-out (2 s) and the overall deadline of one connection (5 s), counted from accept. Games send a push
// at once, so the deadline only ends clients that trickle bytes to hold a game's one listener.
using ConnectionLimits = base::ConnectionLimits;

using Handler = std::function<void(shell::App&, const Json&)>;

// Binds 127.0.0.1:`port` (0: a port the system picks) and serves it on a thread of its own until the process ends;
// answers the bound port, or the system's error text when the bind (or the thread) fails.
base::Result<std::uint16_t> serve(std::uint16_t port, shell::App& app, Handler handler, ConnectionLimits limits = {});

// The game's listener: `serve` with the diagnostic line of a failed bind; answers whether it runs.
bool listen(std::uint16_t port, shell::App& app, Handler handler);

// Reads one request from the connection `fd`, answers it and closes it; gives the body of an accepted request.
std::optional<std::string> read_request(int fd, const ConnectionLimits& limits = {});

// Writes an empty answer with the status line, e.g. "200 OK"; a failed write is ignored.
void respond(int fd, std::string_view status);

}  // namespace gsi
