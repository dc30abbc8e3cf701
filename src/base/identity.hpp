#pragma once
// Who the application is to the system.

namespace base {

// The application's identifier: its configuration and data folders, its keychain service and its login item are
// named after it.
inline constexpr const char* kAppIdentifier = "com.corvelline.velmorak";

}  // namespace base
