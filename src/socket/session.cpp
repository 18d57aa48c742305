#include "socket/session.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "focus/foreground_tracker.hpp"
#include "focus/window_info.hpp"
#include "forensic/forensic_log.hpp"
#include "platform/desktop.hpp"
#include "socket/dedup_table.hpp"
#include "socket/inbound.hpp"
#include "socket/pump.hpp"
#include "util/panic.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace {

std::string lower(std::string_view s) {
  return util::ascii_lower(s);
}

bool is_loopback_host(std::string host) {
  host = lower(host);
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 1;
  for (char ch : host) {
    if (ch == '.')
      ++parts;
    else if (ch < '0' || ch > '9')
      return false;
  }
  return parts == 4;
}

std::string jwt_text(const std::optional<std::string>& jwt) {
  if (!jwt) return "none";
  return fmt::format("set(head={})", util::take_scalars(*jwt, 6));
}

// Feeds the window in front to the new session's SPEAKING lock state.
void seed_focus_lock(FocusLockCell& cell, const Clock& clock) {
  auto windows = platform::current_desktop().windows;
  if (!windows) return;
  auto info = focus::describe_window(*windows, windows->foreground());
  if (!info) return;
  auto lock = cell.lock();
  foreground_lock_step(*lock, FocusObserved{LockWindow{info->hwnd, info->app, info->title}},
                       clock.unix_millis());
}

}  // namespace

bool plain_text_to_remote_host(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return true;
  std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme == "https" || scheme == "wss") return false;
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    host = std::string(rest.substr(
        0, rest.find(']') == std::string_view::npos ? rest.size() : rest.find(']') + 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  return !is_loopback_host(host);
}

LiveSession::LiveSession(SessionCells cells, std::shared_ptr<net::SocketIoClient> client,
                         std::thread pump)
    : cells_(std::move(cells)), client_(std::move(client)), pump_(std::move(pump)) {}

LiveSession::~LiveSession() {
  close();
}

void LiveSession::close() {
  if (closed_.exchange(true)) return;
  SessionState& state = *cells_.state;
  if (!state.closing_latched.exchange(true)) {
    {
      auto since = state.closing_since.lock();
      *since = state.clock->now();
    }
    forensic::forensic_tagged(
        "socket",
        "session CLOSING — pc:register / pc:reconnect are suppressed from here on (F-3 Fix#1)");
  }
  cells_.pump_stop->store(true);
  if (client_) client_->disconnect();
  if (pump_.joinable()) pump_.join();
}

RequestContext LiveSession::request_context() const {
  return RequestContext{cells_.smoke_allowlist, cells_.focus_lock, cells_.armed_deadline,
                        cells_.dedup_table};
}

Credentials LiveSession::channel_status_snapshot() const {
  auto record = cells_.credentials->lock();
  if (record.was_poisoned()) return Credentials{};
  return record->credentials;
}

std::size_t LiveSession::mobiles() const {
  return cells_.roster->mobiles()->load();
}

bool LiveSession::handshake_acked() const {
  return cells_.state->handshake_acked.load();
}

std::optional<std::string> LiveSession::pairing_snapshot() const {
  auto pairing = cells_.pairing->lock();
  if (pairing.was_poisoned()) return std::nullopt;
  return pairing->short_code;
}

std::optional<std::int64_t> LiveSession::current_pairing_code() const {
  return pairing_code_expires_in(*cells_.state);
}

std::optional<SessionHandle> LiveSession::session_handle() const {
  return SessionHandle{client_, cells_.state, cells_.credentials, cells_.pairing};
}

std::optional<std::string> LiveSession::current_pcid() const {
  auto pcid = cells_.state->pcid.lock();
  if (pcid.was_poisoned()) return std::nullopt;
  return *pcid;
}

util::Result<std::unique_ptr<LiveSession>, std::string> build_client(const ConnectConfig& config,
                                                                     const SessionEnv& env) {
  // The Cloud Key travels only over TLS, or to this machine itself.
  if (config.jwt && plain_text_to_remote_host(config.server_url)) {
    return util::Err(fmt::format(
        "refusing to send the Cloud Key over an unencrypted connection to {} (use https://)",
        config.server_url));
  }
  SessionCells c;
  c.dedup_table = config.dedup_table ? config.dedup_table : dedup_table_init();
  forensic::forensic_tagged(
      "startup",
      fmt::format("socket connect url={} device={} creds_file={} jwt={} dedup_table={:#x}",
                  config.server_url, config.pc_name,
                  util::utf8_lossy(config.credentials_file.string()), jwt_text(config.jwt),
                  reinterpret_cast<std::uintptr_t>(c.dedup_table.get())));

  platform::DataProtector& protector =
      env.protector != nullptr ? *env.protector : platform::user_data_protector();
  std::optional<Credentials> loaded;
  {
    // Not in the middle of a rename's load-change-save of the same file.
    CredentialsFileLock file_lock(config.credentials_file);
    loaded = load_credentials(config.credentials_file, protector);
  }
  if (!loaded) {
    // Without a file the session registers under a new client instance id, which nothing else
    // may hold: no session rather than one with an id that is not random.
    auto fresh = new_credentials(config.pc_name);
    if (fresh.is_err()) return util::Err(fmt::format("no client instance id ({})", fresh.error()));
    loaded = std::move(fresh).value();
  }
  c.credentials = std::make_shared<CredentialsCell>(CredentialsRecord{*loaded, config.credentials_file});
  c.pairing = std::make_shared<Cell<PairingCode>>();
  c.roster = std::make_shared<Roster>(env.clock);
  c.smoke_allowlist = std::make_shared<const SmokeAllowlist>(config.smoke_allowlist);
  c.connected = std::make_shared<std::atomic<bool>>(false);
  c.focus_lock = std::make_shared<FocusLockCell>();
  c.armed_deadline = std::make_shared<InstantCell>();
  c.audio_stamp = std::make_shared<InstantCell>();
  c.speech_end_flags = std::make_shared<Cell<SpeechEndFlags>>();
  c.pump_stop = std::make_shared<std::atomic<bool>>(false);

  std::optional<util::Receiver<focus::WindowInfo>> foreground;
  if (env.watch_foreground) {
    seed_focus_lock(*c.focus_lock, *env.clock);
    auto [sender, receiver] =
        util::bounded_channel<focus::WindowInfo>(focus::kForegroundChannelSize);
    focus::subscribe_foreground(std::move(sender));
    foreground = std::move(receiver);
  }

  c.state = std::make_shared<SessionState>(config.refusal_hook, config.admission, c.credentials,
                                           c.pairing, channel_generations(), config.channel,
                                           env.clock, &protector);

  net::SocketIoOptions options;
  options.url = config.server_url;
  if (config.jwt) options.auth = util::Json{{"jwt", *config.jwt}};
  options.reconnect_min = std::chrono::milliseconds(1000);
  options.reconnect_max = std::chrono::milliseconds(30000);
  options.extra_ca_file = env.extra_ca_file;
  options.before_reconnect = config.before_reconnect;
  auto client = net::SocketIoClient::create(std::move(options));
  c.state->client = client;

  HandlerCells handlers{c, config.emit_hook, HandlerContext{config.admission, config.channel}};
  register_inbound_handlers(*client, handlers);

  auto connected = client->connect();
  if (connected.is_err()) {
    client->disconnect();
    return util::Err(connected.error());
  }
  c.state->generation.store((*c.state->generations)[channel_index(config.channel)].fetch_add(1) +
                            1);

  PumpInputs pump;
  pump.foreground = std::move(foreground);
  pump.emit = [client](std::string_view event, const util::Json& arg) {
    return client->emit(event, arg);
  };
  pump.resend_register = [client, state = c.state, roster = c.roster] {
    send_register(*client, state, roster);
  };
  pump.cells = c;
  pump.admission = config.admission;
  pump.emit_hook = config.emit_hook;
  pump.death_hook = config.death_hook;
  pump.unreachable_hook = config.unreachable_hook;
  pump.unreachable_after = config.unreachable_after;
  pump.channel = config.channel;
  pump.lock_cap_secs = lock_timeout_secs();
  std::thread thread;
  try {
    thread = std::thread([pump = std::move(pump)]() mutable {
      try {
        pump_loop(std::move(pump));
      } catch (...) {
        util::report_panic(util::current_panic_info());
      }
    });
  } catch (const std::system_error& e) {
    // Without a pump the session still answers events; only its clock is missing.
    forensic::forensic_tagged("pump", fmt::format("pump thread FAILED to start (channel={}): {}",
                                                  channel_name(config.channel), e.what()));
  }
  return util::Ok(
      std::make_unique<LiveSession>(std::move(c), std::move(client), std::move(thread)));
}

}  // namespace sorvane::socket
