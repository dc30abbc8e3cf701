#include "platform/keychain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.hpp"

namespace platform {

namespace {

// Error texts never carry the password.
std::string failure(std::string_view what, int err) { return fmt::format("Keychain: {}: {}", what, base::errno_text(err)); }

// Service and account as one file name: bytes other than letters, digits, '.', '_' and '-' become %XX, so no
// name can leave the folder or collide with another.
std::string item_file_name(std::string_view service, std::string_view account) {
  auto escape = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')
        out.push_back(static_cast<char>(c));
      else
        out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  return escape(service) + "@" + escape(account);
}

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  base::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    VEL_TRY(auto folder, existing_folder());
    if (!folder) return std::optional<std::string>{};
    auto fd = folder->open_regular(item_file_name(service, account), O_RDONLY);
    if (!fd) {
      if (fd.error().number == ENOENT) return std::optional<std::string>{};
      if (fd.error().foreign()) return base::fail("Keychain: the item is not a file of this user");
      return base::fail(failure("cannot read the item", fd.error().number));
    }
    const base::Fd held(*fd);
    struct stat st {};
    if (::fstat(held.get(), &st) != 0 || st.st_uid != ::getuid())
      return base::fail("Keychain: the item is not a file of this user");
    auto out = base::read_all(held.get());
    if (!out) return base::fail("Keychain: cannot read the item: " + out.error());
    return std::optional<std::string>{std::move(*out)};
  }

  base::Status set(std::string_view service, std::string_view account, std::string_view password) override {
    VEL_TRYV(usable());
    VEL_TRYV(ensure_folder());
    VEL_TRY(auto folder, existing_folder());
    if (!folder) return base::fail(failure("cannot open its folder", ENOENT));
    auto st = folder->write_atomic(item_file_name(service, account), password, 0600);
    if (!st) return base::fail("Keychain: cannot store the item: " + st.error());
    return {};
  }

  base::Result<bool> remove(std::string_view service, std::string_view account) override {
    VEL_TRY(auto folder, existing_folder());
    if (!folder) return false;
    auto removed = folder->entry(item_file_name(service, account));
    if (!removed) return false;
    if (auto gone = folder->unlink(item_file_name(service, account)); !gone)
      return base::fail(failure("cannot delete the item", gone.error().number));
    return true;
  }

 private:
  // Without a home there is no folder for the items (a relative one would depend on the working folder).
  base::Status usable() const {
    if (!folder_.is_absolute()) return base::fail("Keychain: no folder for its items");
    return {};
  }

  // The folder, open, when it exists: a real folder of this user (a link at its name is refused, never read or
  // deleted through); none when nothing is there yet.
  base::Result<std::optional<base::Dir>> existing_folder() const {
    VEL_TRYV(usable());
    auto dir = base::Dir::open(folder_);
    if (!dir) {
      if (dir.error().number == ENOENT) return std::optional<base::Dir>{};
      return base::fail(failure("cannot open its folder", dir.error().number));
    }
    struct stat st {};
    if (::fstat(dir->fd(), &st) != 0) return base::fail(failure("cannot open its folder", errno));
    if (st.st_uid != ::getuid()) return base::fail("Keychain: its folder belongs to another user");
    return std::optional<base::Dir>{std::move(*dir)};
  }

  // The folder exists, is a folder of this user (not a link to one) and is 0700.
  base::Status ensure_folder() {
    if (!folder_.parent_path().empty()) {
      auto st = base::create_dirs(folder_.parent_path());
      if (!st) return base::fail("Keychain: cannot create its folder: " + st.error());
    }
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(failure("cannot create its folder", errno));
    VEL_TRY(auto folder, existing_folder());
    if (!folder) return base::fail(failure("cannot open its folder", ENOENT));
    struct stat st {};
    if (::fstat(folder->fd(), &st) != 0) return base::fail(failure("cannot open its folder", errno));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(folder->fd(), 0700) != 0)
      return base::fail(failure("cannot make its folder private", errno));
    return {};
  }

  std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<SecretStore> file_secret_store(std::filesystem::path folder) {
  return std::make_unique<FileSecretStore>(std::move(folder));
}

std::unique_ptr<SecretStore> keychain(const shell::Folders& folders) {
  return file_secret_store(folders.local_data / "keychain");
}

}  // namespace platform
