#include "lib.hpp"

#include "platform/desktop.hpp"
#include "platform/linux/x11_desktop.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "cloud/browser_signin.hpp"
#include "cloud/cloud_account.hpp"
#include "cloud/cloud_dial.hpp"
#include "cloud/cloud_status.hpp"
#include "cloud/relay_failover.hpp"
#include "cloud/relay_latency.hpp"
#include "cloud/relay_refusal.hpp"
#include "bridge/program_bodies.hpp"
#include "bridge/args.hpp"
#include "bridge/capsule_ops.hpp"
#include "bridge/events.hpp"
#include "bridge/router.hpp"
#include "bridge/task_runtime.hpp"
#include "portable/commands.hpp"
#include "portable/file_dialogs.hpp"
#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "forensic/stderr_line.hpp"
#include "net/http_client.hpp"
#include "shell/context.hpp"
#include "shell/exit_path.hpp"
#include "shell/instance.hpp"
#include "shell/run_event.hpp"
#include "shell/setup.hpp"
#include "shell/webview_profile.hpp"
#include "shell/ui_text.hpp"
#include "sidecar/bring_up.hpp"
#include "sidecar/io.hpp"
#include "sidecar/runtime.hpp"
#include "sidecar/port.hpp"
#include "sidecar/state.hpp"
#include "shell/offline.hpp"
#include "socket/channel_dial.hpp"
#include "socket/credentials.hpp"
#include "socket/machine_identity.hpp"
#include "socket/clock.hpp"
#include "socket/session_commands.hpp"
#include "socket/sessions.hpp"
#include "socket/tray_state.hpp"
#include "update/apply.hpp"
#include "update/breadcrumb.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/installer_runner.hpp"
#include "update/privileged_install.hpp"
#include "update/mover.hpp"
#include "update/state.hpp"
#include "util/panic.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

#ifndef SORVANE_BUILD_COMMIT
#define SORVANE_BUILD_COMMIT "unknown"
#endif

namespace sorvane {
namespace {

constexpr std::size_t kContextStackBytes = 8u << 20;

void panic_here(std::string message, std::source_location where = std::source_location::current()) {
  util::PanicInfo info;
  info.message = std::move(message);
  info.location = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
  util::report_panic(info);
}

int refuse(const std::string& text) {
  forensic::forensic_tagged("startup", "REFUSING to launch: " + text);
  forensic::stderr_line(text);
  shell::report_exit(shell::ExitPath::StartupConfigRefused, shell::take_exit_snapshot(0, std::nullopt));
  return 0;
}

// The server named by SORVANE_SERVER_URL (set to any text, an empty one included); no local
// server is started for it.
std::optional<std::string> server_url_override() {
  const char* v = std::getenv("SORVANE_SERVER_URL");
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::shared_ptr<socket::ChannelDialer> make_channel_dialer(const platform::AppHandle& app);

// `SidecarState` and the links the local server's bring-up, supervisor and LAN watch reach the
// rest of the program through.
void manage_sidecar_state(const platform::AppHandle& app) {
  auto state = sidecar::new_sidecar_state();
  app->manage(state);
  std::weak_ptr<platform::App> weak = app;
  auto links = std::make_shared<sidecar::SidecarLinks>();
  links->state = state;
  links->emit_status = [weak](const sidecar::SidecarStatus& status) {
    if (auto a = weak.lock()) (void)a->emit_record(bridge::events::kSidecarState, status.to_json());
  };
  links->has_session = [weak](socket::Channel channel) {
    auto a = weak.lock();
    auto sessions = a ? a->try_state<socket::Sessions>() : nullptr;
    return sessions && socket::has_session(*sessions, channel);
  };
  links->dial_lan = [weak](const std::string& endpoint) {
    auto a = weak.lock();
    if (auto dialer = a ? a->try_state<socket::ChannelDialer>() : nullptr) {
      dialer->dial_channel(endpoint, socket::Channel::lan, std::nullopt);
    }
  };
  links->empty_lan_slot = [weak] {
    auto a = weak.lock();
    if (auto sessions = a ? a->try_state<socket::Sessions>() : nullptr) {
      socket::set_session(*sessions, socket::Channel::lan, nullptr);
    }
  };
  // The cloud state is managed after this one: the dial looks its links up when it starts.
  links->start_cloud_dial = [weak] {
    auto a = weak.lock();
    if (auto cloud_links = a ? a->try_state<cloud::CloudLinks>() : nullptr) cloud::spawn_cloud_dial(cloud_links);
  };
  links->launch = [] {
    sidecar::SidecarLaunch launch = sidecar::sidecar_launch_config();
    launch.candidates = sidecar::program_candidates();
    return launch;
  };
  links->server_url = server_url_override;
  if (auto unit = sidecar::development_supervisor_unit()) {
    links->supervisor.pause = *unit;
    links->supervisor.backoff_unit = *unit;
  }
  app->manage(links);
}

sidecar::LinksPtr sidecar_links(const platform::AppHandle& app) {
  return app ? app->try_state<sidecar::SidecarLinks>() : nullptr;
}

// Re-dials a channel that has no session (the lan one through the local server's phase).
void ensure_dialed(const platform::AppHandle& app, socket::Channel channel) {
  if (auto links = sidecar_links(app)) sidecar::ensure_dialed(links, channel);
}

// The account requests' settings: the defaults, with a development build's test authorities.
cloud::AccountHttp cloud_http() {
  cloud::AccountHttp http;
  http.ca_file = sidecar::development_ca_file();
  return http;
}

// `CloudState` loaded from cloud.bin, and the links the cloud code reaches the rest through.
void manage_cloud_state(const platform::AppHandle& app) {
  auto state = cloud::new_cloud_state(socket::cloud_key_path());
  app->manage(state);
  std::weak_ptr<platform::App> weak = app;
  auto links = std::make_shared<cloud::CloudLinks>();
  links->state = state;
  links->sessions = app->try_state<socket::Sessions>();
  links->ca_file = sidecar::development_ca_file();
  links->ensure_dialed = [weak](socket::Channel channel) {
    if (auto a = weak.lock()) ensure_dialed(a, channel);
  };
  links->emit_to_pages = [weak](const std::string& event, const util::Json& payload) {
    if (auto a = weak.lock()) (void)a->emit(event, payload);
  };
  links->dial_channel = [weak](std::string address, socket::Channel channel,
                               std::optional<std::string> jwt) {
    auto a = weak.lock();
    if (auto dialer = a ? a->try_state<socket::ChannelDialer>() : nullptr) {
      dialer->dial_channel(std::move(address), channel, std::move(jwt));
    }
  };
  app->manage(links);
}

std::shared_ptr<socket::ChannelDialer> make_channel_dialer(const platform::AppHandle& app) {
  std::weak_ptr<platform::App> weak = app;
  socket::DialWiring wiring;
  wiring.sessions = app->try_state<socket::Sessions>();
  wiring.offline = [weak] {
    auto a = weak.lock();
    return a && shell::offline_now(a);
  };
  wiring.emit_to_pages = [weak](const std::string& event, const util::Json& payload) {
    if (auto a = weak.lock()) (void)a->emit(event, payload);
  };
  wiring.ensure_dialed = [weak](socket::Channel channel) {
    if (auto a = weak.lock()) ensure_dialed(a, channel);
  };
  wiring.lan_redial_refusal = [weak](const std::string& address) -> std::optional<std::string> {
    auto links = sidecar_links(weak.lock());
    return links ? sidecar::refuse_foreign_redial(*links, address) : std::nullopt;
  };
  // The cloud state is managed after the registry: both hooks look it up when they fire.
  wiring.emit_cloud_state = [weak] {
    auto a = weak.lock();
    if (auto links = a ? a->try_state<cloud::CloudLinks>() : nullptr) cloud::emit_cloud_state(*links);
  };
  wiring.cloud_refusal_hook = [weak](const std::string& code, socket::RefusalAuthority authority) {
    auto a = weak.lock();
    if (auto links = a ? a->try_state<cloud::CloudLinks>() : nullptr) {
      cloud::relay_refusal_callback(links)(code, authority);
    }
  };
  // A cloud dial that did not connect is tried again; a relay out of reach is left for another.
  wiring.cloud_connect_outcome = [weak](const std::string& address, bool connected) {
    auto a = weak.lock();
    if (auto links = a ? a->try_state<cloud::CloudLinks>() : nullptr) {
      cloud::on_cloud_connect_outcome(links, address, connected);
    }
  };
  wiring.cloud_relay_unreachable = [weak](const std::string& address) {
    auto a = weak.lock();
    if (auto links = a ? a->try_state<cloud::CloudLinks>() : nullptr) {
      cloud::on_cloud_relay_unreachable(links, address);
    }
  };
  wiring.cloud_unreachable_after = cloud::kRelayFailoverAfter;
  // A cloud dial outlived by its Cloud Key (a sign-out or a new key meanwhile) is not connected
  // or kept.
  wiring.cloud_key_current = [weak](const std::optional<std::string>& jwt) {
    auto a = weak.lock();
    auto links = a ? a->try_state<cloud::CloudLinks>() : nullptr;
    return !links || !links->state || cloud::cloud_key_still_stored(*links->state, jwt);
  };
  // The key that replaced such a session's key may have found the slot taken: it is dialled.
  wiring.cloud_session_outlived_key = [weak] {
    auto a = weak.lock();
    if (auto links = a ? a->try_state<cloud::CloudLinks>() : nullptr) {
      cloud::dial_after_key_drop(*links);
    }
  };
  // The relay's wss connection trusts a development build's test authorities too.
  wiring.env.extra_ca_file = sidecar::development_ca_file();
  return std::make_shared<socket::ChannelDialer>(std::move(wiring));
}

// Browser sign-in: begin opens the listener and starts the attempt's worker; poll and cancel
// only touch the sign-in state.
void add_sign_in_bodies(bridge::Router& router) {
  router.set_body("cloud_browser_signin_begin", [](bridge::Call& c) {
    auto links = c.app() ? c.app()->try_state<cloud::CloudLinks>() : nullptr;
    auto state = c.app() ? c.app()->try_state<cloud::SignInState>() : nullptr;
    if (!links || !state) return bridge::Answer::error(bridge::state_not_managed_text("state", c.command()));
    const bridge::PageCopy& p = c.page_copy("page");
    auto started = cloud::cloud_browser_signin_begin(
        links, state, c.text("endpoint"),
        cloud::PageCopy{p.lang, p.ok_title, p.ok_body, p.fail_title, p.fail_body, p.ok_close, p.ok_console,
                        p.ok_closed, p.console_origin});
    if (started.is_err()) return bridge::Answer::error(started.error());
    return bridge::Answer::record(cloud::serialize_signin_start(started.value()));
  });
  router.set_body("cloud_browser_signin_poll", [](bridge::Call& c) {
    return bridge::Answer::record(
        cloud::serialize_signin_poll(cloud::cloud_browser_signin_poll(c.state<cloud::SignInState>())));
  });
  router.set_body("cloud_browser_signin_cancel", [](bridge::Call& c) {
    cloud::cloud_browser_signin_cancel(c.state<cloud::SignInState>());
    return bridge::Answer::null();
  });
}

// The Cloud Key commands answer the cloud status; without the cloud links (no setup yet) they
// answer the text of state that was never managed.
void add_cloud_bodies(bridge::Router& router) {
  using Body = std::function<cloud::CloudStatus(bridge::Call&, const cloud::CloudLinks&)>;
  auto add = [&router](std::string_view name, Body body) {
    router.set_body(name, [body = std::move(body)](bridge::Call& c) {
      auto links = c.app() ? c.app()->try_state<cloud::CloudLinks>() : nullptr;
      if (!links) return bridge::Answer::error(bridge::state_not_managed_text("state", c.command()));
      return bridge::Answer::record(cloud::cloud_status_json(body(c, *links)));
    });
  };
  add("cloud_status", [](bridge::Call& c, const cloud::CloudLinks& l) {
    return cloud::cloud_status(l, c.text("canonical"), c.texts("legacy"));
  });
  add("cloud_save_key", [](bridge::Call& c, const cloud::CloudLinks& l) {
    return cloud::cloud_save_key(l, c.text("key"), c.text("endpoint"));
  });
  add("cloud_clear_key", [](bridge::Call&, const cloud::CloudLinks& l) { return cloud::cloud_clear_key(l); });
  // Pings every relay node several times: seconds of network waits, on the blocking side.
  router.set_body("relay_latency_check", [](bridge::Call& c) {
    auto state = c.app() ? c.app()->try_state<cloud::CloudState>() : nullptr;
    if (!state) return bridge::Answer::error(bridge::state_not_managed_text("state", c.command()));
    return bridge::Answer::record(bridge::run_blocking(
        [&] { return cloud::relay_latency_check(*state, sidecar::development_ca_file()); }));
  });
  // The account read and the verification e-mail wait on the cloud service: on the blocking side.
  router.set_body("cloud_account_fetch", [](bridge::Call& c) {
    auto& state = c.state<cloud::CloudState>();
    return bridge::Answer::record(
        cloud::account_read_json(bridge::run_blocking([&] { return cloud::read_cloud_account(state, cloud_http()); })));
  });
  router.set_body("cloud_verification_resend", [](bridge::Call& c) {
    auto& state = c.state<cloud::CloudState>();
    return bridge::Answer::record(
        cloud::verification_resend_json(
            bridge::run_blocking([&] { return cloud::resend_verification(state, cloud_http()); })));
  });
  add_sign_in_bodies(router);
  // Both channels in turn, each up to the reply wait: on the blocking side.
  router.set_body("list_paired_mobiles", [](bridge::Call& c) {
    auto& sessions = c.state<socket::Sessions>();
    cloud::Readiness readiness =
        cloud::cloud_readiness(c.state<cloud::CloudState>("cloud").snapshot(), socket::unix_millis() / 1000);
    bool unusable = readiness.kind == cloud::ReadinessKind::Rejected ||
                    readiness.kind == cloud::ReadinessKind::KeyExpired;
    return bridge::Answer::value(bridge::run_blocking([&] { return socket::list_paired_mobiles(sessions, unusable); }));
  });
}

void add_portable_bodies(bridge::Router& router) {
  // The dialogs answer once the user has; the archive commands take only paths they handed out.
  router.set_body("portable_pick_save", [](bridge::Call& c) {
    auto path = portable::pick_zip_file(c.app().get(), platform::FileDialogKind::Save, c.text("title"),
                                        c.text("filter"), c.text("suggested"), portable::chosen_paths());
    return bridge::Answer::value(path ? util::Json(*path) : util::Json(nullptr));
  });
  router.set_body("portable_pick_open", [](bridge::Call& c) {
    auto path = portable::pick_zip_file(c.app().get(), platform::FileDialogKind::Open, c.text("title"),
                                        c.text("filter"), "", portable::chosen_paths());
    return bridge::Answer::value(path ? util::Json(*path) : util::Json(nullptr));
  });
  router.set_body("portable_export", [](bridge::Call& c) {
    return bridge::Answer::record(portable::guarded_export(portable::chosen_paths(), c.text("path"),
                                                           c.texts("lines"), c.text("readme"),
                                                           c.attachments("attachments")));
  });
  router.set_body("portable_read_archive", [](bridge::Call& c) {
    return bridge::Answer::record(portable::guarded_read_archive(portable::chosen_paths(), c.text("path")));
  });
  router.set_body("portable_picture_sizes", [](bridge::Call& c) {
    return bridge::Answer::record(portable::portable_picture_sizes(c.texts("ids")));
  });
  router.set_body("portable_picture_digests", [](bridge::Call& c) {
    return bridge::Answer::record(portable::portable_picture_digests(c.texts("ids")));
  });
  router.set_body("portable_restore_pictures", [](bridge::Call& c) {
    return bridge::Answer::record(portable::guarded_restore_pictures(portable::chosen_paths(), c.text("path"),
                                                                     c.attachments("items")));
  });
}

// Whether this session's single-instance lock file is free: the installer runner relaunches the
// program only then, or the new copy would find the old one still holding it and stand down. A
// lock file that cannot be looked at counts as free.
bool instance_lock_free() {
  auto port = sidecar::read_sidecar_port_env();
  if (port.is_err()) return true;
  auto identity = shell::instance_identity_from_env(port.value());
  if (identity.is_err()) return true;
  const auto path = shell::lock_file_path(identity.value().mutex_name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;  // let go again by the close
  ::close(fd);
  return free;
}

// The update commands: the snapshot ones, the check and the download.
void add_update_bodies(bridge::Router& router) {
  router.set_body("update_state", [](bridge::Call& c) {
    return bridge::Answer::record(update::update_state(c.state<update::UpdateSession>()).to_json());
  });
  router.set_body("update_set_auto_check", [](bridge::Call& c) {
    return bridge::Answer::record(
        update::update_set_auto_check(c.state<update::UpdateSession>(), c.flag("enabled")).to_json());
  });
  router.set_body("update_dismiss_pending", [](bridge::Call& c) {
    return bridge::Answer::record(update::update_dismiss_pending(c.state<update::UpdateSession>()).to_json());
  });
  // Stages and starts a helper, then ends the program: file work and process starts, blocking.
  router.set_body("update_apply", [](bridge::Call& c) {
    auto& session = c.state<update::UpdateSession>();
    platform::AppHandle app = c.app();
    auto end_program = [app] {
      if (app) app->exit(0);
    };
    return bridge::Answer::record(
        bridge::run_blocking([&] { return update::update_apply_blocking(session, end_program); }).to_json());
  });
  // The check and the download wait on the network: on the blocking side.
  router.set_body("update_check", [](bridge::Call& c) {
    auto& session = c.state<update::UpdateSession>();
    const std::string& base = c.text("base");
    return bridge::Answer::record(
        bridge::run_blocking([&] { return update::update_check_blocking(session, base); }).to_json());
  });
  router.set_body("update_download", [](bridge::Call& c) {
    auto& session = c.state<update::UpdateSession>();
    update::EmitToPages emit = [app = c.app()](const std::string& event, const util::OrderedJson& payload) {
      if (app) (void)app->emit_record(event, payload);
    };
    return bridge::Answer::record(
        bridge::run_blocking([&] { return update::update_download_blocking(session, emit); }).to_json());
  });
}

}  // namespace

std::shared_ptr<bridge::Router> program_router() {
  auto router = bridge::make_program_router(default_neighbours());
  // The bodies of other areas are plugged in here, each with its managed state.
  router->bind_state<cloud::CloudState>(bridge::StateKind::Cloud);
  router->bind_state<cloud::SignInState>(bridge::StateKind::SignIn);
  add_cloud_bodies(*router);
  add_portable_bodies(*router);
  router->bind_state<update::UpdateSession>(bridge::StateKind::Update);
  add_update_bodies(*router);
  bridge::add_capsule_bodies(*router);
  router->bind_state<sidecar::SidecarState>(bridge::StateKind::Sidecar);
  router->set_body("sidecar_state", [](bridge::Call& c) {
    return bridge::Answer::record(sidecar::sidecar_state_status(c.state<sidecar::SidecarState>()).to_json());
  });
  router->set_body("pairing_code", [](bridge::Call& c) {
    auto& local = c.state<sidecar::SidecarState>("sidecar");
    socket::PairingSources sources;
    sources.lan_endpoint = local.lan_endpoint();
    sources.lan_candidates = local.lan_candidates();
    sources.lan_tls_fp = local.lan_tls_fp();
    sources.cloud_endpoint = c.state<cloud::CloudState>("cloud").snapshot().endpoint;
    sources.relay_node = cloud::current_relay_node_short();
    sources.machine_uid = socket::machine_uid();
    return bridge::Answer::record(
        socket::pairing_view(c.state<socket::Sessions>(), c.optional_text("channel"), sources));
  });
  // Stops the server, waiting for its end: on the blocking side.
  router->set_body("sidecar_retry", [](bridge::Call& c) {
    auto links = sidecar_links(c.app());
    if (!links) return bridge::Answer::error(bridge::state_not_managed_text("state", c.command()));
    return bridge::Answer::record(
        sidecar::sidecar_retry(links, shell::fmt_child_termination(shell::ChildTermination::device_retry()))
            .to_json());
  });
  return router;
}

shell::Neighbours default_neighbours() {
  shell::Neighbours n;
  // The X11 desktop: without a display every facet answers "not implemented".
  n.install_desktop = [] { platform::install_desktop(platform::linux_backend::make_x11_desktop()); };
  n.release_desktop = [] {
    if (auto clipboard = platform::current_desktop().clipboard) clipboard->hand_over_at_exit();
    platform::linux_backend::clear_x11_key_bindings();
  };
  // Self-update's start modes: the mover and the installer runner.
  n.mover_mode = [](const std::vector<std::string>& args) { return update::mover_mode(args); };
  n.run_installer_runner = [](const std::vector<std::string>& args) {
    update::RunnerSettings settings;
    settings.app_dir = forensic::local_app_dir();
    settings.instance_lock_free = instance_lock_free;
    return update::run_installer_runner(args, settings);
  };
  // The update state, holding the verdict on the previous update attempt.
  n.manage_update_session = [](const platform::AppHandle& app) {
    app->manage(update::new_update_session(update::breadcrumb_verdict()));
  };
  // The session registry and the dialer that fills it.
  n.manage_sessions = [](const platform::AppHandle& app) {
    app->manage(socket::new_sessions(socket::Channel::lan));
    app->manage(make_channel_dialer(app));
  };
  n.session_slots = [](const platform::AppHandle& app) -> std::optional<std::pair<bool, bool>> {
    auto sessions = app->try_state<socket::Sessions>();
    if (!sessions) return std::nullopt;
    auto slots = sessions->lock();  // a poisoned registry is read all the same
    return std::make_pair(slots->lan != nullptr, slots->cloud != nullptr);
  };
  n.clear_session = [](const platform::AppHandle& app, std::string_view channel) {
    auto sessions = app->try_state<socket::Sessions>();
    if (!sessions) return;
    socket::set_session(*sessions, channel == "cloud" ? socket::Channel::cloud : socket::Channel::lan,
                        nullptr);
  };
  n.cached_tray_state = [] { return socket::cached_tray_state(); };
  n.clear_tray_state_cache = [] { socket::clear_tray_state_cache(); };
  // The local server: its state and links, the bring-up of both channels, the re-dial.
  n.manage_sidecar_state = manage_sidecar_state;
  n.bring_up_channels = [](const platform::AppHandle& app) {
    if (auto links = sidecar_links(app)) sidecar::bring_up_channels(links);
  };
  n.ensure_channel = [](const platform::AppHandle& app, std::string_view channel) {
    ensure_dialed(app, channel == "cloud" ? socket::Channel::cloud : socket::Channel::lan);
  };
  // Ends the held server; the backstop still ends the process group of any server bound to it,
  // as the end of the program would.
  n.stop_sidecar = [](const platform::AppHandle& app, const shell::ChildTermination& reason) {
    if (auto state = app->try_state<sidecar::SidecarState>()) {
      state->stop_sidecar(shell::fmt_child_termination(reason));
    }
    sidecar::release_sidecar_job();
  };
  // The Cloud Key store and the browser sign-in's state.
  n.manage_cloud_state = manage_cloud_state;
  n.manage_sign_in_state = [](const platform::AppHandle& app) { app->manage(std::make_shared<cloud::SignInState>()); };
  // The command router, built on the first page call.
  n.invoke_handler = [](const platform::AppHandle& app, platform::Invocation& inv) {
    static const std::shared_ptr<bridge::Router> router = program_router();
    return router->invoke(app, inv);
  };
  n.make_context = [] { return shell::make_context(); };
  n.configure_capsule_window = bridge::configure_capsule_window;
  n.prepare_webview_profile = [] { (void)shell::prepare_webview_profile(); };
  return n;
}

bool is_release_commit(std::string_view commit) {
  if (commit.size() != 40) return false;
  for (char c : commit) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string build_banner(std::string_view commit) {
  std::string banner = fmt::format("Sorvane {} — sorvane-build-sha:{}", shell::kAppVersion, commit);
  if (!is_release_commit(commit)) banner += " (NOT a release build: this copy cannot name its commit)";
  return banner;
}

int run(const std::vector<std::string>& args, const platform::ShellFactory& shell_factory,
        const shell::Neighbours& nb) {
  // The installed form's privileged update step, started by pkexec as root: no log file, no
  // window, nothing of the normal start.
  if (auto code = update::root_install_mode(args)) return *code;
  // 1-2. The update modes, which run without a window and end here.
  if ((nb.mover_mode && nb.mover_mode(args)) ||
      (nb.run_installer_runner && nb.run_installer_runner(args))) {
    shell::report_exit(shell::ExitPath::UpdateMoverFinished, shell::ExitSnapshot{});
    return 0;
  }
  // 3-7. Preparation.
  forensic::mark_process_start();
  forensic::forensic_init();
  forensic::install_panic_hook();
  // libcurl's global set-up, before any thread of ours starts.
  net::http_global_init();
  forensic::forensic_tagged("startup", build_banner(SORVANE_BUILD_COMMIT));
  shell::load_ui_locale();

  // 8-9. Preflights: the port first, so with both settings wrong only the port is named.
  auto port = sidecar::read_sidecar_port_env();
  if (port.is_err()) return refuse(port.error().display());
  auto identity_r = shell::instance_identity_from_env(port.value());
  if (identity_r.is_err()) return refuse(shell::fmt_instance_tag_error(identity_r.error()));
  shell::InstanceIdentity identity = identity_r.value();

  // 10-11. The single-instance claim, held until the process ends.
  shell::InstanceClaim claim = shell::claim_instance(identity.mutex_name);
  if (std::holds_alternative<shell::ClaimAlreadyHeld>(claim)) {
    bool sent = shell::signal_summon(identity);
    forensic::forensic_tagged(
        "startup",
        fmt::format("another Sorvane already holds the instance identity {} — this launch exits "
                    "(single instance); summon signal to the running instance: {}",
                    identity.mutex_name, sent ? "sent" : "NO LISTENER FOUND (its window will not surface)"));
    shell::report_exit(shell::ExitPath::SingleInstanceYielded,
                       shell::take_exit_snapshot(0, std::nullopt));
    return 0;
  }
  forensic::forensic_tagged(
      "startup", fmt::format("instance identity claimed via {} (tag={}, sidecar port :{})",
                             shell::claim_log_words(claim), util::some_or_none(identity.tag),
                             port.value()));

  if (nb.install_desktop) nb.install_desktop();

  // 12. Web-view storage carry-over.
  if (nb.prepare_webview_profile) nb.prepare_webview_profile();

  // 13. The window shell's builder.
  platform::Builder builder = shell_factory();
  builder.args(args)
      .instance_tag(identity.tag)
      .plugin_shell_open()
      .plugin_autostart({std::string(shell::kAutostartArg)})
      .invoke_handler(nb.invoke_handler)
      .on_window_event(shell::on_window_event)
      .setup([identity, nb](const platform::AppHandle& app) { return shell::setup(app, identity, nb); });

  // 14. The generated context, on a thread with a big stack.
  std::optional<platform::Context> context;
  bool context_panicked = false;
  try {
    util::BigStackThread worker("make_context", kContextStackBytes, [&] {
      try {
        context = nb.make_context ? nb.make_context() : shell::make_context();
      } catch (...) {
        context_panicked = true;
        util::report_panic(util::current_panic_info());
      }
    });
    worker.join();
  } catch (const std::exception&) {
    panic_here("unable to create thread with 8MiB stack");
    return 101;
  }
  if (context_panicked || !context) {
    std::fprintf(stderr, "[sorvane] the generated context panicked during creation\n");
    std::fflush(stderr);
    return 101;
  }

  // 15. The application.
  auto app = std::move(builder).build(std::move(*context));
  if (app.is_err()) {
    panic_here("error while building Sorvane desktop: " + app.error());
    return 101;
  }

  // 16. The loop; its end writes the exit report.
  int code = app.value()->run([nb](const platform::AppHandle& a, const platform::RunEvent& ev) {
    shell::on_run_event(a, ev, nb);
  });
  if (nb.release_desktop) nb.release_desktop();
  return code;
}

int run(int argc, char** argv, const platform::ShellFactory& shell_factory) {
  std::vector<std::string> args(argv, argv + argc);
  return run(args, shell_factory, default_neighbours());
}

}  // namespace sorvane
