#pragma once
// The keychain of this platform: generic passwords by service and account. The Secret Service would be the
// desktop's store; this build keeps each item as a 0600 file in a 0700 folder of the user's data folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/folders.hpp"

namespace platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The password; none when there is no item.
  virtual base::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its password.
  virtual base::Status set(std::string_view service, std::string_view account, std::string_view password) = 0;
  // Answers false when there was no item.
  virtual base::Result<bool> remove(std::string_view service, std::string_view account) = 0;
};

// Items as files named after service and account in `folder`, which is kept at mode 0700; each file is 0600.
std::unique_ptr<SecretStore> file_secret_store(std::filesystem::path folder);

// The store this process uses for the application's folders.
std::unique_ptr<SecretStore> keychain(const shell::Folders& folders);

}  // namespace platform
