#include "studio_proxy/studio_proxy.hpp"

namespace studio_proxy {

void start(shell::App&) {}

}  // namespace studio_proxy
