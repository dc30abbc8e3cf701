#pragma once
// Just enough of URL parsing for deep links: a scheme, then the rest in its normalised text form.
#include <optional>
#include <string>
#include <string_view>

namespace base::url {

// Answers the normalised address, or none when the text is not an absolute URL: surrounding spaces and control
// characters are trimmed, tabs and line breaks dropped, the scheme lower-cased, and characters that may not stand
// in a URL percent-encoded.
std::optional<std::string> normalize(std::string_view text);

}  // namespace base::url
