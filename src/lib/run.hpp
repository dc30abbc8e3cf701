#pragma once
#include "base/result.hpp"
#include "lib/config.hpp"
#include "shell/app.hpp"

namespace lib {

// The process: match-list mode, configuration, shell services, shared state, event loop. Answers the exit code.
int run(int argc, char** argv);

// Creates and registers the ten shared state objects, in their order.
void register_state(shell::App& app, const DemoMovieConfig& demo_movie = {});

}  // namespace lib

namespace run {

// The start-up hook, run once on the main thread when the event loop is ready.
base::Status setup(shell::App& app);

}  // namespace run
