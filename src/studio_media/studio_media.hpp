#pragma once
// Studio media: imported copies and the list of remembered media.
#include "shell/app.hpp"

namespace studio_media {

// Allows the studio copies folder and every remembered media file to the interface.
void allow_remembered(shell::App& app);

}  // namespace studio_media
