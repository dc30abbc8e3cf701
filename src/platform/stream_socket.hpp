#pragma once
// A one-peer Unix stream socket in a private folder (mode 0700) of its own under the runtime folder, so only our
// own user's processes can reach it. The socket and its folder are removed as soon as the peer is accepted, or when
// the listener goes without one.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"

namespace platform {

// A connected stream; closed with the object.
class StreamConnection {
 public:
  explicit StreamConnection(int fd) : fd_(fd) {}
  StreamConnection(StreamConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StreamConnection& operator=(StreamConnection&& other) noexcept;
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;
  ~StreamConnection();

  // Writes every byte, blocking; false when the peer has gone.
  bool write_all(std::span<const std::byte> bytes);

 private:
  int fd_ = -1;
};

class PrivateListener {
 public:
  // Binds "<runtime folder>/velmorak-XXXXXX/<name>.sock"; fails with the system's text.
  static base::Result<PrivateListener> open(const std::string& name);

  PrivateListener(PrivateListener&& other) noexcept;
  PrivateListener& operator=(PrivateListener&&) = delete;
  PrivateListener(const PrivateListener&) = delete;
  PrivateListener& operator=(const PrivateListener&) = delete;
  ~PrivateListener();

  const std::filesystem::path& path() const { return path_; }

  // Takes the peer without waiting; none while nobody has connected. Once a peer is taken the listener is closed
  // and the socket removed, so no second process can connect.
  std::optional<StreamConnection> try_accept();

 private:
  PrivateListener() = default;
  void close_and_remove();

  int fd_ = -1;
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// $XDG_RUNTIME_DIR when it names an existing folder by an absolute path, else the system's temporary folder.
// A listener falls back to the temporary folder when the runtime folder is too deep for a socket address.
std::filesystem::path runtime_dir();

}  // namespace platform
