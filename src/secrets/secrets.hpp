#pragma once
// The session token store: the interface's sign-in token for the product's service, kept in the keychain so the
// interface stays signed in across launches. The core never reads or sends the token itself.
#include <memory>
#include <optional>
#include <string>

#include "base/identity.hpp"
#include "base/result.hpp"
#include "platform/keychain.hpp"
#include "shell/app.hpp"

namespace secrets {

// The keychain item: a generic password of this service (the application identifier) and account.
inline constexpr const char* kService = base::kAppIdentifier;
inline constexpr const char* kAccount = "session-token";

// One keychain item, reached afresh for every operation; nothing is cached.
class Entry {
 public:
  Entry(std::unique_ptr<platform::SecretStore> store, std::string service, std::string account)
      : store_(std::move(store)), service_(std::move(service)), account_(std::move(account)) {}

  // None when there is no item; a password that is not UTF-8 text is an error.
  base::Result<std::optional<std::string>> password() const;
  base::Status set_password(const std::string& password) const;
  // A missing item is no failure.
  base::Status remove() const;

 private:
  std::unique_ptr<platform::SecretStore> store_;
  std::string service_, account_;
};

// The entry for the session token in this platform's keychain.
base::Result<Entry> entry(const shell::App& app);

// The token, none when there is none, or the keychain's error text.
base::Result<std::optional<std::string>> session_token_get(const shell::App& app);
// Stores the token, or deletes it when none; an empty text is stored, not treated as a deletion.
base::Status session_token_set(const shell::App& app, const std::optional<std::string>& token);

}  // namespace secrets
