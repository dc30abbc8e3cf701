#pragma once
// Platform controls of the stdio front end: what a window system, a menu bar or a keyboard would do, for tests
// and scripts. They belong to the shell, never to the product's command table.
#include <nlohmann/json.hpp>

#include <string>

#include "shell/app.hpp"
#include "shell/stdio_frontend.hpp"

namespace run {

void control(shell::App& app, const std::string& name, const nlohmann::json& args, shell::ReplyFn reply);

}  // namespace run
