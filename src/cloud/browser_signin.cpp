/*
 * Runs the browser sign-in flow, from the begin, poll and cancel commands down to the detached
 * worker that serves the loopback callback, exchanges its one-time value for the Cloud Key and
 * stores it. Begin checks the endpoint, opens the listener, draws the state, supersedes any
 * earlier attempt in the shared `SignInState` and hands one `Attempt` to a new thread. The worker
 * reports its progress only through `set_phase` with its own generation, so once a newer begin or
 * a cancel has moved the generation on, its writes are dropped. Poll reads the phase; cancel
 * raises the current flag and returns the phase to idle.
 */
#include "cloud/browser_signin.hpp"

#include <array>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "net/http_client.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace sorvane::cloud {
namespace {

void log_cloud(std::string_view message) { forensic::forensic_tagged("cloud", message); }

// Everything one worker needs, moved whole into its thread; the generation and the shared cancel
// flag are what tie it back to the `SignInState` it reports to.
struct Attempt {
  std::shared_ptr<const CloudLinks> links;
  std::shared_ptr<SignInState> state;
  std::uint64_t generation = 0;
  LoopbackListener listener;
  SignInExpectation expectation;
  std::shared_ptr<std::atomic<bool>> cancel;
  PageCopy page;
  std::string exchange_url;
  SignInTimings timings;
};

// The token of a successful exchange, or the failure code.
util::Result<std::string, SignInError> exchange_token(const Attempt& a, const std::string& t) {
  // Each exchange builds its own client with the attempt's timeout and CA file, so a slow service
  // ends the attempt after `exchange_timeout`.
  net::HttpClientOptions o;
  o.total_timeout = a.timings.exchange_timeout;
  o.ca_file = a.links->ca_file;
  auto made = net::HttpClient::create(o);
  if (made.is_err()) return util::Err(SignInError::UNREACHABLE);
  util::Json body = {{"nonce", t}};
  auto answer = made.value()->post(a.exchange_url, {{"Content-Type", "application/json"}}, body.dump());
  if (answer.is_err()) {
    // An answer that arrived but could not be taken in (too large, badly encoded) is refused
    // like any other unusable answer; everything else never completed.
    return util::Err(answer.error().kind == net::HttpErrorKind::Decode ? SignInError::REFUSED
                                                                       : SignInError::UNREACHABLE);
  }
  const net::HttpResponse& r = answer.value();
  // Any status outside 200 to 299 is a refusal, whatever the body says.
  if (r.status < 200 || r.status > 299) return util::Err(SignInError::REFUSED);
  auto parsed = util::parse_json(r.body);
  if (parsed.is_err() || !parsed.value().is_object()) return util::Err(SignInError::REFUSED);
  auto it = parsed.value().find("token");
  // The token must be a non-empty string; a missing key, a number or "" all count as REFUSED.
  if (it == parsed.value().end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return util::Err(SignInError::REFUSED);
  }
  return util::Ok(it->get<std::string>());
}

void run_browser_signin(Attempt a) {
  SignInPages pages = render_signin_pages(a.page);
  ServeOutcome served = serve_signin_callback(std::move(a.listener), a.expectation, *a.cancel, pages,
                                              a.timings.poll_period, a.timings.read_timeout);
  // A cancelled serve leaves the phase alone: whoever cancelled has already set it through
  // `supersede`.
  if (std::holds_alternative<Cancelled>(served)) return;
  if (auto* error = std::get_if<SignInError>(&served)) {
    a.state->set_phase(a.generation, signin::Failed{*error});
    return;
  }
  // A failed exchange below replaces this phase, so poll shows exchanging only while the request
  // is in flight.
  a.state->set_phase(a.generation, signin::Exchanging{});
  auto token = exchange_token(a, std::get<std::string>(served));
  if (token.is_err()) {
    log_cloud(fmt::format("browser sign-in: exchange failed ({})", sign_in_error_text(token.error())));
    a.state->set_phase(a.generation, signin::Failed{token.error()});
    return;
  }
  // Checked after the exchange because a cancel may arrive while the worker waits on the network;
  // a superseded attempt must not store its key.
  if (a.cancel->load()) {
    log_cloud("browser sign-in: cancelled during the exchange, Cloud Key not stored");
    return;
  }
  // Recovers the endpoint by cutting the appended path back off `exchange_url`, so the stored
  // endpoint is the trimmed one (trailing slashes and outer blanks gone).
  std::string endpoint = a.exchange_url.substr(0, a.exchange_url.size() - kExchangePath.size());
  // Done before the pages hear of the new key: a page that reacts to the cloud state (and leaves
  // its sign-in view) then finds the attempt finished, never still exchanging.
  store_cloud_key(*a.links, std::move(token).value(), std::move(endpoint), [&a](const CloudStatus& status) {
    a.state->set_phase(a.generation, signin::Done{status});
  });
  log_cloud("browser sign-in: completed, Cloud Key stored");
}

bool ascii_blank(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::string_view sign_in_phase_text(const SignInPhase& phase) {
  // Indexed by the variant's alternative index, so this order must follow the order of
  // `SignInPhase`'s alternatives.
  static constexpr std::array<std::string_view, 5> kTexts = {"idle", "waiting", "exchanging", "done", "failed"};
  return kTexts[phase.index()];
}

SignInPhase SignInState::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

std::uint64_t SignInState::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::uint64_t SignInState::supersede(std::shared_ptr<std::atomic<bool>> fresh, SignInPhase phase) {
  std::lock_guard lock(mu_);
  // Raises the flag of the attempt being replaced before the generation moves, so its worker sees
  // both.
  cancel_->exchange(true);
  ++generation_;
  // With no fresh flag (cancel) the raised one stays installed, and a later begin replaces it.
  if (fresh) cancel_ = std::move(fresh);
  phase_ = std::move(phase);
  return generation_;
}

void SignInState::set_phase(std::uint64_t generation, SignInPhase phase) {
  std::lock_guard lock(mu_);
  // Writes under an old generation are dropped silently; that is how a superseded worker is kept
  // from the visible phase.
  if (generation == generation_) phase_ = std::move(phase);
}

util::OrderedJson serialize_signin_start(const SignInStart& s) {
  util::OrderedJson j = util::OrderedJson::object();
  j["port"] = s.port;
  j["state"] = s.state;
  j["window_ms"] = s.window_ms;
  return j;
}

util::OrderedJson serialize_signin_poll(const SignInPhase& phase) {
  util::OrderedJson j = util::OrderedJson::object();
  j["phase"] = sign_in_phase_text(phase);
  j["cloud"] = nullptr;
  j["reason"] = nullptr;
  if (const auto* done = std::get_if<signin::Done>(&phase)) j["cloud"] = cloud_status_json(done->cloud);
  if (const auto* failed = std::get_if<signin::Failed>(&phase)) j["reason"] = sign_in_error_text(failed->reason);
  return j;
}

util::Result<std::string, SignInError> exchange_url(std::string_view endpoint) {
  std::string_view s = util::trim_unicode(endpoint);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || ascii_blank(c)) return util::Err(SignInError::BAD_ENDPOINT);
  }
  if (s.size() < 9 || !util::iequals_ascii(s.substr(0, 8), "https://")) return util::Err(SignInError::BAD_ENDPOINT);
  return util::Ok(fmt::format("{}{}", s, kExchangePath));
}

std::optional<std::string> draw_signin_state() {
  std::array<unsigned char, 16> b{};
  if (util::fill_random(b).is_err()) return std::nullopt;
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10
  std::string out;
  // 16 bytes at two digits each give the 32-character state.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

util::Result<SignInStart, std::string> cloud_browser_signin_begin(std::shared_ptr<const CloudLinks> links,
                                                                  const std::shared_ptr<SignInState>& state,
                                                                  std::string_view endpoint, PageCopy page,
                                                                  const SignInTimings& timings) {
  auto url = exchange_url(endpoint);
  if (url.is_err()) return util::Err(std::string(sign_in_error_text(SignInError::BAD_ENDPOINT)));
  auto opened = open_loopback_listener();
  if (auto* failed = std::get_if<ListenerOpenError>(&opened)) {
    if (failed->bind_error) log_cloud(fmt::format("browser sign-in: loopback bind refused ({})", *failed->bind_error));
    return util::Err(std::string(sign_in_error_text(SignInError::LISTEN)));
  }
  OpenedListener listener = std::move(std::get<OpenedListener>(opened));
  auto drawn = draw_signin_state();
  if (!drawn) return util::Err(std::string(sign_in_error_text(SignInError::LISTEN)));

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Superseded before the worker starts, so the new generation is current by the time the worker
  // can report.
  std::uint64_t generation = state->supersede(cancel, signin::Waiting{});
  log_cloud(fmt::format("browser sign-in: listening on 127.0.0.1:{}", listener.port));
  Attempt a;
  a.links = std::move(links);
  a.state = state;
  a.generation = generation;
  a.listener = std::move(listener.listener);
  a.expectation = SignInExpectation{*drawn, wall_millis(), timings.window_ms, false};
  a.cancel = cancel;
  a.page = std::move(page);
  a.exchange_url = std::move(url).value();
  a.timings = timings;
  try {
    // The attempt moves into a shared pointer, so the thread's callable carries only that pointer.
    auto attempt = std::make_shared<Attempt>(std::move(a));
    util::spawn_named("browser_signin_thread", [attempt] { run_browser_signin(std::move(*attempt)); }).detach();
  } catch (const std::system_error&) {
    // No worker: the listener went with the unstarted work; the attempt fails where it stands.
    state->set_phase(generation, signin::Failed{SignInError::LISTEN});
    return util::Err(std::string(sign_in_error_text(SignInError::LISTEN)));
  }
  // `listener.port` is still readable here, since only the listener inside it was moved out.
  return util::Ok(SignInStart{listener.port, std::move(*drawn), timings.window_ms});
}

SignInPhase cloud_browser_signin_poll(const SignInState& state) { return state.phase(); }

void cloud_browser_signin_cancel(SignInState& state) { state.supersede(nullptr, signin::Idle{}); }

}  // namespace sorvane::cloud
