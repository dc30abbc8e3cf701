#include "studio_media/studio_media.hpp"

namespace studio_media {

void allow_remembered(shell::App&) {}

}  // namespace studio_media
