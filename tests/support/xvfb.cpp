/*
 * Starts an Xvfb child for one test and learns its display from the number the server prints on
 * standard output. add_monitor opens one X connection on first use and keeps it in connection_, so
 * the monitors it defines last as long as the server. The destructor drops that connection first,
 * then sends SIGTERM, and kills the server only if it has not ended within ten scaled seconds. run
 * starts client programs with DISPLAY set to this server.
 */
#include "support/xvfb.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's macro, which would hide base::Status below

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/wait.hpp"

namespace testing_support {

namespace {

// What the server wrote on its error output so far, without blocking.
std::string pending_text(int fd) {
  // Takes only what is already buffered: poll never waits, and the loop stops at end of file or a
  // read error, so a diagnostic never blocks.
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

base::Result<Xvfb> Xvfb::start(const std::string& geometry) {
  base::Command c;
  c.program = "Xvfb";
  // "-displayfd 1": the server chooses the number and writes it to its standard output once it accepts clients.
  c.args = {"-displayfd", "1", "-screen", "0", geometry, "-nolisten", "tcp", "-br", "+extension", "RANDR"};
  auto child = base::Child::spawn(c);
  if (!child) return base::fail("cannot start Xvfb: " + child.error());
  Xvfb x;
  x.child_ = std::move(*child);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + scaled(30s);
  // Reads until a newline arrives, since the number may come in pieces.
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return base::fail("Xvfb did not tell its display in time: " + pending_text(x.child_.stderr_fd()));
    pollfd p{x.child_.stdout_fd(), POLLIN, 0};
    // Waits at most 100 ms at a time so the deadline is checked again; a poll that times out or is
    // interrupted just loops.
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(x.child_.stdout_fd(), buf, sizeof buf);
    // End of file or a failed read means the output closed before the number was printed.
    if (n <= 0) return base::fail("Xvfb ended before it was ready: " + pending_text(x.child_.stderr_fd()));
    number.append(buf, static_cast<std::size_t>(n));
  }
  // Keeps only what precedes the first newline: "12\n" ends as display ":12".
  number.resize(number.find('\n'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    return base::fail("Xvfb told an odd display: " + number);
  x.display_ = ":" + number;
  return x;
}

Xvfb::~Xvfb() {
  // The X connection closes first, while the server still runs.
  connection_.reset();
  if (!child_.running()) return;
  // SIGTERM lets the server remove its socket and lock; only one that does not end in time is killed.
  ::kill(child_.pid(), SIGTERM);
  if (!eventually([&] { return child_.try_wait().has_value(); }, 10s)) child_.kill();
}

base::Status Xvfb::ask_realtime() const {
  sched_param param{};
  param.sched_priority = 10;  // the drawers' own
  if (::sched_setscheduler(child_.pid(), SCHED_FIFO, &param) != 0)
    return base::fail(std::string("no real-time priority for Xvfb: ") + std::strerror(errno));
  return {};
}

base::Status Xvfb::add_monitor(const std::string& name, int x, int y, int width, int height, bool primary) {
  if (!connection_) {
    ::Display* opened = XOpenDisplay(display_.c_str());
    if (opened == nullptr) return base::fail("cannot open " + display_);
    // The deleter closes the display when the last owner of this pointer goes.
    connection_ = std::shared_ptr<void>(opened, [](void* d) { XCloseDisplay(static_cast<::Display*>(d)); });
  }
  auto* dpy = static_cast<::Display*>(connection_.get());
  XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
  m->name = XInternAtom(dpy, name.c_str(), False);
  m->primary = primary ? True : False;
  m->automatic = False;
  m->x = x;
  m->y = y;
  m->width = width;
  m->height = height;
  // The physical size in millimetres is a quarter of the pixel size: 1280 pixels gives 320 mm.
  m->mwidth = width / 4;
  m->mheight = height / 4;
  XRRSetMonitor(dpy, DefaultRootWindow(dpy), m);
  // Returns only after the server has handled the new monitor.
  XSync(dpy, False);
  XFree(m);
  return {};
}

base::Status Xvfb::run(const std::string& program, std::vector<std::string> args) const {
  base::Command c(program, std::move(args));
  c.env = {{"DISPLAY", display_}};
  auto r = base::run(c, scaled(20s));
  if (!r) return base::fail(program + ": " + r.error());
  if (!r->success()) return base::fail(program + " failed: " + r->err);
  return {};
}

}  // namespace testing_support
