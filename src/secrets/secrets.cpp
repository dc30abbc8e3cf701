/*
 * Reaches the session token through a fresh keychain entry on each call: entry builds one from the
 * app's folders, and the get and set functions read, store or delete that single item through it.
 */
#include "secrets/secrets.hpp"

#include "base/text.hpp"

namespace secrets {

base::Result<std::optional<std::string>> Entry::password() const {
  VEL_TRY(auto value, store_->get(service_, account_));
  // Only a value that was found is checked; an absent item passes straight through as none.
  if (value && !base::valid_utf8(*value)) return base::fail("Keychain: the stored password is not valid UTF-8 text");
  return value;
}

base::Status Entry::set_password(const std::string& password) const { return store_->set(service_, account_, password); }

base::Status Entry::remove() const {
  VEL_TRY(bool existed, store_->remove(service_, account_));
  (void)existed;
  return {};
}

base::Result<Entry> entry(const shell::App& app) {
  return Entry(platform::keychain(app.folders()), kService, kAccount);
}

base::Result<std::optional<std::string>> session_token_get(const shell::App& app) {
  VEL_TRY(auto e, entry(app));
  return e.password();
}

base::Status session_token_set(const shell::App& app, const std::optional<std::string>& token) {
  VEL_TRY(auto e, entry(app));
  if (!token) return e.remove();
  return e.set_password(*token);
}

}  // namespace secrets
