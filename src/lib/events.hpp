#pragma once
// The shell's events and their handlers: the close rules, the exit, second launches, deep links, shortcuts.
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/single_instance.hpp"

namespace run {

// Brings the window "main" forward: unminimize, show, focus; each failure is ignored.
void show_main(shell::App& app);

// Answers true when the close is refused.
bool on_window_close_requested(shell::App& app, shell::Window& window);
void on_run_event(shell::App& app, shell::RunEvent event);
void on_second_instance(shell::App& app, const shell::SecondLaunch& launch);
// `payload` is the deep-link service's event: a JSON list of addresses.
void on_deep_link(shell::App& app, const std::string& payload);
void on_global_hotkey(shell::App& app, const std::string& shortcut, bool pressed);

// The addresses of our scheme among command-line arguments (how a link reaches a new process on this platform).
std::vector<std::string> deep_links_in(const std::vector<std::string>& args);

}  // namespace run
