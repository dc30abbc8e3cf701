#pragma once

namespace lib {

// The process: match-list mode, configuration, shell services, shared state, event loop.
int run(int argc, char** argv);

}  // namespace lib
