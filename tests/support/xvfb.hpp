#pragma once
// A private X server for one test. Xvfb picks a free display number itself and tells it on a pipe, so held or
// stale locks of other servers never matter; the server is ended with SIGTERM and waited for, so it leaves neither
// lock nor socket behind. A server that cannot start is an error for the test to fail on.
#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"

namespace testing_support {

class Xvfb {
 public:
  // A server with one screen of `geometry` ("WxHxDepth") and the RANDR extension.
  static base::Result<Xvfb> start(const std::string& geometry = "1280x720x24");

  Xvfb() = default;
  Xvfb(Xvfb&&) = default;
  Xvfb& operator=(Xvfb&&) = default;
  ~Xvfb();

  const std::string& display() const { return display_; }
  // Puts the server at the real-time priority the drawing programs ask for, where the system grants it, so a
  // picture is on screen when its drawer says: a test that measures the grabs by what was drawn, on a machine its
  // own encoder keeps busy, measures the server's turn otherwise. Fails where it is not granted.
  base::Status ask_realtime() const;
  // Defines (or redefines, by name) an XRandR monitor covering that part of the screen. The server forgets a
  // client's monitors when the client goes, so the connection that made them stays open with the server.
  base::Status add_monitor(const std::string& name, int x, int y, int width, int height, bool primary);
  // Runs an X client program against this server (xrandr, xdotool); fails with its error output.
  base::Status run(const std::string& program, std::vector<std::string> args) const;

 private:
  std::string display_;
  base::Child child_;
  std::shared_ptr<void> connection_;  // closed before the server ends
};

}  // namespace testing_support
