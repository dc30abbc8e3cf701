#include "lib/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "autostart/autostart.hpp"
#include "base/diag.hpp"
#include "base/signals.hpp"
#include "cs2/cs2.hpp"
#include "demo_movie/demo_movie.hpp"
#include "dota2/dota2.hpp"
#include "lib/config.hpp"
#include "lib/controls.hpp"
#include "lib/dispatch.hpp"
#include "lib/events.hpp"
#include "lib/links.hpp"
#include "platform/folders.hpp"
#include "platform/login_item.hpp"
#include "platform/x11_shortcuts.hpp"
#include "recorder/recorder.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "shell/global_shortcuts.hpp"
#include "shell/single_instance.hpp"
#include "shell/stdio_frontend.hpp"
#include "studio_export/studio_export.hpp"
#include "studio_media/studio_media.hpp"
#include "studio_proxy/studio_proxy.hpp"
#include "tray/tray.hpp"
#include "upload/upload.hpp"
#include "webcam/webcam.hpp"

namespace lib {

namespace {

// The configuration literal is large; it is built on a thread with a stack of its own size.
std::optional<Config> build_config_on_big_stack() {
  std::optional<Config> config;
  // An exception leaves the configuration empty, which ends the start.
  if (!base::run_with_stack(8u << 20, [&config] { config = build_config(); })) return std::nullopt;
  return config;
}

// SIGINT, SIGTERM and SIGHUP end the application through its main loop, so the exit event always runs. They are
// blocked before any thread starts and taken by one thread.
void route_signals(shell::App& app) {
  shell::spawn_detached("shell", [&app] {
    base::wait_for_termination();
    app.exit(0);
  });
}

run::Resolver resolver_for(shell::ReplyFn reply) {
  return [reply = std::move(reply)](run::Reply r) {
    if (!r) return reply({shell::FrontEndReply::Kind::Err, r.error()});
    if (auto* bytes = std::get_if<run::Bytes>(&*r))
      return reply({shell::FrontEndReply::Kind::OkBytes, std::move(bytes->data)});
    const auto& j = std::get<nlohmann::ordered_json>(*r);
    reply({shell::FrontEndReply::Kind::Ok, base::json::dump_compact(j)});
  };
}

}  // namespace

void register_state(shell::App& app, const DemoMovieConfig& demo_movie_config) {
  auto demo_movie = std::make_shared<demo_movie::DemoMovie>();
  demo_movie->settings.avatars.community_host = demo_movie_config.community_host;
  demo_movie->settings.avatars.avatar_domain = demo_movie_config.avatar_domain;
  demo_movie->settings.hlae_release_prefix = demo_movie_config.hlae_release_prefix;
  auto recorder = std::make_shared<recorder::Recorder>();
  recorder->games = game_links();
  app.manage(recorder, "Recorder");
  auto settings = std::make_shared<recorder_settings::SettingsStore>();
  settings->links = settings_links();
  app.manage(settings, "SettingsStore");
  app.manage(std::make_shared<cs2::Cs2>(game_env("cs2", cs2::listen_port())), "Cs2");
  app.manage(std::make_shared<dota2::Dota2>(game_env("dota2", dota2::listen_port())), "Dota2");
  app.manage(std::move(demo_movie), "DemoMovie");
  auto tray = std::make_shared<tray::Tray>();
  tray->actions = tray_actions();
  app.manage(tray, "Tray");
  app.manage(std::make_shared<studio_export::StudioExports>(), "StudioExports");
  app.manage(std::make_shared<upload::Transfers>(), "Transfers");
  app.manage(std::make_shared<studio_proxy::Proxies>(), "Proxies");
  auto preview = std::make_shared<webcam::WebcamPreview>();
  preview->recording_webcam = recording_webcam;
  app.manage(preview, "WebcamPreview");
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  if (auto code = demo_movie::valve::helper(args)) return *code;

  base::prepare_signals();

  auto config = build_config_on_big_stack();
  if (!config) {
    base::diag("velmorak: could not build the application configuration");
    return 101;
  }

  static shell::App app(platform::resolve_folders());
  app.set_args(args);

  // Shell services, in their order. The single-instance guard comes first: a second launch ends here.
  static shell::SingleInstance guard;
  if (!guard.acquire(shell::SingleInstance::default_dir(config->identifier), args,
                     [](shell::SecondLaunch launch) {
                       app.post([launch = std::move(launch)] { run::on_second_instance(app, launch); });
                     })) {
    return 0;
  }
  route_signals(app);
  // The login-item launcher; a start at login passes "--minimized".
  autostart::install(app, platform::login_item(app.folders(), config->identifier, config->product_name, {"--minimized"}));
  // Global shortcuts: key grabs on the X display when there is one; without one, presses come through ctl.
  if (auto grabs = platform::x11_shortcuts(
          [](const std::string& text, bool pressed) { run::on_global_hotkey(app, text, pressed); })) {
    shell::install_global_shortcuts(std::move(grabs));
  }

  register_state(app, config->demo_movie);

  app.set_close_handler(run::on_window_close_requested);
  app.set_run_event_handler([](shell::App& a, shell::RunEvent event) {
    if (event == shell::RunEvent::Ready) {
      if (auto st = run::setup(a); !st) {
        base::diag("Failed to setup app: " + st.error());
        a.exit(1);
      }
      return;
    }
    run::on_run_event(a, event);
  });

  static std::optional<shell::StdioFrontEnd> front;
  for (const auto& a : args) {
    if (a == "--control=stdio") front.emplace(app, STDIN_FILENO, STDOUT_FILENO);
  }
  if (front) {
    app.dialogs().set_presenter([](const nlohmann::json& request) {
      nlohmann::ordered_json line;
      line["dialog"] = request;
      front->write_line(line.dump());
    });
    front->start(
        [](shell::CommandRequest request, shell::ReplyFn reply) {
          run::Invocation call;
          call.cmd = std::move(request.cmd);
          call.args = std::move(request.args);
          call.repeated = std::move(request.repeated);
          if (request.body || !request.headers.empty())
            call.raw = run::RawRequest{std::move(request.body), std::move(request.headers)};
          call.resolve = resolver_for(reply);
          if (!run::invoke_handler(app, call)) reply({shell::FrontEndReply::Kind::Err, run::not_found(call.cmd)});
          // A command run here is done with its body (one run elsewhere took the call, and left nothing to give).
          if (call.raw && call.raw->body) front->reuse_body(std::move(*call.raw->body));
        },
        [](const std::string& name, const nlohmann::json& ctl_args, shell::ReplyFn reply) {
          run::control(app, name, ctl_args, std::move(reply));
        });
  }

  int code = app.run_loop();
  if (front) front->flush();
  std::fflush(nullptr);
  // Detached threads may still hold the application; end without running destructors under them.
  ::_exit(code);
}

}  // namespace lib

namespace run {

base::Status setup(shell::App& app) {
  VEL_TRYV(tray::create(app));
  for (const auto& address : deep_links_in(app.args())) demo_movie::open_link(app, address);
  if (autostart::started_minimized(app)) app.main_window().hide();
  studio_media::allow_remembered(app);
  studio_proxy::start(app);
  shell::spawn_detached("recorder", [&app] { recorder::recover_sessions(app); });
  shell::spawn_detached("demo movie", [&app] { demo_movie::job::recover_settings(app); });
  shell::spawn_detached("recorder", [&app] { recorder::prepare_auto_clip(app, recorder_settings::current(app)); });
  shell::spawn_detached("recorder", [&app] { recorder::start_on_launch(app); });
  return {};
}

}  // namespace run
