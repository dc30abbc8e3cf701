#include "platform/stream_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

StreamConnection& StreamConnection::operator=(StreamConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StreamConnection::~StreamConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool StreamConnection::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// The system's temporary folder, for sockets whose runtime folder is out of reach.
std::filesystem::path temp_dir() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

}  // namespace

std::filesystem::path runtime_dir() {
  std::error_code ec;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime == '/' && std::filesystem::is_directory(runtime, ec))
    return runtime;
  return temp_dir();
}

base::Result<PrivateListener> PrivateListener::open(const std::string& name) {
  sockaddr_un addr{};
  const std::string leaf = name + ".sock";
  // "velmorak-XXXXXX/<leaf>" below the base, with the terminating zero, must fit the socket address.
  auto fits = [&](const std::filesystem::path& base) {
    return (base / "velmorak-XXXXXX" / leaf).native().size() < sizeof addr.sun_path;
  };
  std::filesystem::path base = runtime_dir();
  // A runtime folder deep enough that no socket address can name a file in it: the temporary folder serves, in a
  // private folder of its own like anywhere else.
  if (!fits(base)) base = temp_dir();
  if (!fits(base)) return base::fail("the runtime folder's path is too long for a socket");
  std::string pattern = (base / "velmorak-XXXXXX").native();
  // mkdtemp makes the folder with mode 0700 under a name nobody else can have chosen.
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail(std::strerror(errno));
  PrivateListener l;
  l.folder_ = pattern;
  l.path_ = l.folder_ / leaf;
  addr.sun_family = AF_UNIX;
  const std::string& p = l.path_.native();
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l.fd_ < 0) return base::fail(std::strerror(errno));
  if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd_, 1) != 0)
    return base::fail(std::strerror(errno));
  return l;
}

PrivateListener::PrivateListener(PrivateListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::exchange(other.folder_, {})),
      path_(std::exchange(other.path_, {})) {}

PrivateListener::~PrivateListener() { close_and_remove(); }

void PrivateListener::close_and_remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
  path_.clear();
  folder_.clear();
}

std::optional<StreamConnection> PrivateListener::try_accept() {
  if (fd_ < 0) return std::nullopt;
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return std::nullopt;
  // The accepted socket is blocking (accept4 without SOCK_NONBLOCK): the writer blocks until the peer reads.
  close_and_remove();
  return StreamConnection(c);
}

}  // namespace platform
