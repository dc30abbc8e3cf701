#include "platform/x11_shortcuts.hpp"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
// Xlib's macro would shadow base::Status.
#undef Status

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "base/diag.hpp"
#include "shell/runtime.hpp"

namespace platform {

unsigned long keysym_of(const std::string& key) {
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + static_cast<unsigned long>(key[0] - 'A');
  if (key.size() == 6 && key.rfind("Digit", 0) == 0) return XK_0 + static_cast<unsigned long>(key[5] - '0');
  if (key.size() == 7 && key.rfind("Numpad", 0) == 0 && key[6] >= '0' && key[6] <= '9')
    return XK_KP_0 + static_cast<unsigned long>(key[6] - '0');
  if (key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') {
    int n = std::stoi(key.substr(1));
    if (n >= 1 && n <= 24) return XK_F1 + static_cast<unsigned long>(n - 1);
  }
  static const std::map<std::string, unsigned long> named = {
      {"Space", XK_space}, {"Enter", XK_Return}, {"Tab", XK_Tab}, {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace}, {"Delete", XK_Delete}, {"Insert", XK_Insert}, {"Home", XK_Home}, {"End", XK_End},
      {"PageUp", XK_Prior}, {"PageDown", XK_Next}, {"ArrowUp", XK_Up}, {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left}, {"ArrowRight", XK_Right}, {"CapsLock", XK_Caps_Lock}, {"NumLock", XK_Num_Lock},
      {"ScrollLock", XK_Scroll_Lock}, {"PrintScreen", XK_Print}, {"Pause", XK_Pause},
      {"AudioVolumeUp", XF86XK_AudioRaiseVolume}, {"AudioVolumeDown", XF86XK_AudioLowerVolume},
      {"AudioVolumeMute", XF86XK_AudioMute}, {"MediaPlayPause", XF86XK_AudioPlay}, {"MediaStop", XF86XK_AudioStop},
      {"MediaTrackNext", XF86XK_AudioNext}, {"MediaTrackPrevious", XF86XK_AudioPrev}, {"Equal", XK_equal},
      {"Minus", XK_minus}, {"Comma", XK_comma}, {"Period", XK_period}, {"Slash", XK_slash},
      {"Semicolon", XK_semicolon}, {"Quote", XK_apostrophe}, {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright}, {"Backslash", XK_backslash}, {"Backquote", XK_grave},
      {"NumpadAdd", XK_KP_Add}, {"NumpadSubtract", XK_KP_Subtract}, {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadDivide", XK_KP_Divide}, {"NumpadEnter", XK_KP_Enter}, {"NumpadDecimal", XK_KP_Decimal},
  };
  auto it = named.find(key);
  return it == named.end() ? 0 : it->second;
}

namespace {

// Xlib reports a refused grab through its error handler, which is process-wide.
std::atomic<bool> grab_refused{false};
int on_x_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) grab_refused = true;
  return 0;
}

// Xlib's own reaction to a lost server is to print a line and end the process, and its default I/O error handler
// ends it by itself. The handler here only says so; then each display's exit handler decides: Xlib's default still
// ends the process, while for the service's display the loss is noted and the service's loop ends (see `lost_`).
int on_io_error(Display* display) {
  base::diag(std::string("shell: the connection to the X server ") + DisplayString(display) + " broke");
  return 0;
}
void on_display_lost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

unsigned int x_modifiers(std::uint8_t m) {
  unsigned int x = 0;
  if (m & shell::kShift) x |= ShiftMask;
  if (m & shell::kControl) x |= ControlMask;
  if (m & shell::kAlt) x |= Mod1Mask;
  if (m & shell::kCommand) x |= Mod4Mask;
  return x;
}

// Caps Lock and Num Lock must not hide a shortcut: every grab is made with and without them.
constexpr unsigned int kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

class X11Shortcuts : public shell::GlobalShortcuts {
 public:
  X11Shortcuts(Display* display, Handler handler) : display_(display), handler_(std::move(handler)) {
    root_ = DefaultRootWindow(display_);
    XSetIOErrorExitHandler(display_, on_display_lost, &lost_);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);  // a held key sends no releases in between
    XSelectInput(display_, root_, KeyPressMask | KeyReleaseMask);
    XFlush(display_);
  }

  void run() {
    const int fd = ConnectionNumber(display_);
    while (!lost_) {
      while (!lost_ && XPending(display_) > 0) {
        XEvent ev{};
        XNextEvent(display_, &ev);
        if (lost_) break;
        if (ev.type != KeyPress && ev.type != KeyRelease) continue;
        dispatch(ev.xkey, ev.type == KeyPress);
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 250) < 0 && errno != EINTR) break;
      if (p.revents & (POLLERR | POLLHUP)) break;
    }
    lost_ = true;
    base::diag("shell: the display connection ended; global shortcuts stop");
  }

  base::Status register_shortcut(const shell::Shortcut& s, const std::string& text) override {
    std::lock_guard lock(mu_);
    // A lost display may not be touched at all: Xlib has torn down its state.
    if (lost_) return base::fail("the display connection ended");
    unsigned long sym = keysym_of(s.key);
    KeyCode code = sym == 0 ? 0 : XKeysymToKeycode(display_, sym);
    if (code == 0) return base::fail("no key " + s.key + " on this keyboard");
    unsigned int mods = x_modifiers(s.modifiers);
    grab_refused = false;
    for (unsigned int extra : kIgnored) XGrabKey(display_, code, mods | extra, root_, True, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    if (lost_) return base::fail("the display connection ended");
    if (grab_refused) {
      for (unsigned int extra : kIgnored) XUngrabKey(display_, code, mods | extra, root_);
      XSync(display_, False);
      return base::fail("HotKey already registered");
    }
    grabs_[{code, mods}] = Grab{s.id, text, false};
    return {};
  }

  void unregister_shortcut(const shell::Shortcut& s) override {
    std::lock_guard lock(mu_);
    if (lost_) return;
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (it->second.id != s.id) continue;
      for (unsigned int extra : kIgnored) XUngrabKey(display_, it->first.first, it->first.second | extra, root_);
      XSync(display_, False);
      grabs_.erase(it);
      return;
    }
  }

 private:
  struct Grab {
    std::uint32_t id;
    std::string text;
    bool down;
  };

  void dispatch(const XKeyEvent& key, bool pressed) {
    unsigned int mods = key.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    std::string text;
    {
      std::lock_guard lock(mu_);
      auto it = grabs_.end();
      if (pressed) {
        it = grabs_.find({static_cast<KeyCode>(key.keycode), mods});
      } else {
        // The modifiers may be let go first: a release belongs to the grab of that key that is down.
        for (auto g = grabs_.begin(); g != grabs_.end(); ++g) {
          if (g->first.first == key.keycode && g->second.down) it = g;
        }
      }
      if (it == grabs_.end()) return;
      // Auto-repeat presses of a held key are one press.
      if (pressed == it->second.down) return;
      it->second.down = pressed;
      text = it->second.text;
    }
    handler_(text, pressed);
  }

  Display* display_;
  Window root_;
  Handler handler_;
  // The server went away: no Xlib call is safe on this display any more, since Xlib's state after a lost
  // connection is not meant to be used again.
  std::atomic<bool> lost_{false};
  std::mutex mu_;
  std::map<std::pair<KeyCode, unsigned int>, Grab> grabs_;
};

}  // namespace

std::shared_ptr<shell::GlobalShortcuts> x11_shortcuts(shell::GlobalShortcuts::Handler handler) {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  ::fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
  XSetErrorHandler(on_x_error);
  XSetIOErrorHandler(on_io_error);
  auto service = std::make_shared<X11Shortcuts>(display, std::move(handler));
  // The display stays open for the life of the process, as the service does.
  if (!shell::spawn_detached("shell", [service] { service->run(); })) return nullptr;
  return service;
}

}  // namespace platform
