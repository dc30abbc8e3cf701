#pragma once
// Players' avatars: the full-size picture address from each player's public community profile (its XML form),
// cached for the life of the process.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace demo_movie::avatars {

struct FetchSettings {
  std::string community_host;  // serves "/profiles/<id>/?xml=1"; may carry a port
  std::string avatar_domain;   // picture addresses must be on this host or below it
  std::string ca_pem;          // when set, the only authority trusted (a test server's own certificate)
  std::chrono::milliseconds timeout{4000};  // per request, from connect to the last byte
  // A match's ten players are asked in one round: a silent host then costs one time-out, not two.
  std::size_t max_parallel = 16;
};

bool looks_like_steam_id(std::string_view text);
// The address inside <avatarFull><![CDATA[ … ]]></avatarFull>, trimmed, when it is an https address on the
// avatar domain.
std::optional<std::string> parse_avatar(std::string_view profile, std::string_view avatar_domain);
// Whether `address` is "https://" followed by a plain host name on `domain` or one of its subdomains.
bool on_avatar_domain(std::string_view address, std::string_view domain);
// Asks the profile of every distinct well-formed id, at most `max_parallel` at once; answers the addresses found.
std::map<std::string, std::string> fetch(const std::vector<std::string>& misses, const FetchSettings& settings);

}  // namespace demo_movie::avatars
