#pragma once
// Plain loopback client connections for tests of the listeners.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

using namespace std::chrono_literals;

// A connection to 127.0.0.1:`port`, or -1 when it is refused.
int connect_to(std::uint16_t port);
// Sends every byte (stops quietly when the peer has gone).
void send_all(int fd, std::string_view bytes);
// Everything the peer sends until it closes, or until the scaled `limit` passes.
std::string read_all(int fd, std::chrono::milliseconds limit = 10s);
// Connects, sends `text`, answers everything until the peer closes ("<refused>" when it could not connect).
std::string request(std::uint16_t port, std::string_view text, std::chrono::milliseconds limit = 10s);

}  // namespace testing_support
