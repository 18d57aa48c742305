// Browser sign-in: the program gets the user's Cloud Key without the user pasting it. Begin
// opens a one-shot loopback listener and draws a random state; the page sends the browser to the
// service's sign-in page with both; the browser comes back to the listener with a one-time value,
// which the attempt's worker exchanges at "/api/auth/qr-exchange" for the Cloud Key and stores
// through `store_cloud_key`. The page follows the attempt with poll and may cancel it. At most
// one attempt is current: a newer begin or a cancel raises the older attempt's flag and moves the
// generation on, so an older worker can neither change the visible phase nor store its key once
// it has seen its flag.
//
// Threads: the three commands are quick (no network) and may run on any thread; each takes the
// `SignInState` mutex only to read or replace its fields. Each begin starts one worker thread
// ("browser_signin_thread"), not joined, which alone owns the listener and blocks on it and on
// the exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/cloud_status.hpp"
#include "cloud/signin_listener.hpp"
#include "cloud/signin_page.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::cloud {

inline constexpr std::uint64_t kSignInWindowMs = 900000;
inline constexpr std::string_view kExchangePath = "/api/auth/qr-exchange";

namespace signin {
struct Idle {};
struct Waiting {};
struct Exchanging {};
struct Done {
  CloudStatus cloud;
};
struct Failed {
  SignInError reason;
};
}  // namespace signin
using SignInPhase = std::variant<signin::Idle, signin::Waiting, signin::Exchanging, signin::Done, signin::Failed>;
std::string_view sign_in_phase_text(const SignInPhase& phase);

// The managed state of browser sign-in.
class SignInState {
 public:
  SignInPhase phase() const;
  std::uint64_t generation() const;
  // Raises the current flag, moves the generation on, installs `fresh` (none keeps the raised
  // one) and sets the phase; answers the new generation.
  std::uint64_t supersede(std::shared_ptr<std::atomic<bool>> fresh, SignInPhase phase);
  // Replaces the phase only while `generation` is the current one.
  void set_phase(std::uint64_t generation, SignInPhase phase);

 private:
  mutable std::mutex mu_;
  SignInPhase phase_ = signin::Idle{};
  std::uint64_t generation_ = 0;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

// The waits of one attempt; tests shorten them.
struct SignInTimings {
  std::uint64_t window_ms = kSignInWindowMs;
  std::chrono::milliseconds poll_period{60};
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds exchange_timeout{12000};
};

struct SignInStart {
  std::uint16_t port = 0;
  std::string state;
  std::uint64_t window_ms = kSignInWindowMs;
};
// {"port","state","window_ms"}.
util::OrderedJson serialize_signin_start(const SignInStart& start);
// {"phase","cloud","reason"}, the last two null unless done / failed.
util::OrderedJson serialize_signin_poll(const SignInPhase& phase);

// The exchange address for an https endpoint (white space and trailing "/" trimmed, ASCII only,
// no inner blank, at least 9 characters); BAD_ENDPOINT otherwise.
util::Result<std::string, SignInError> exchange_url(std::string_view endpoint);
// A random version-4 UUID as 32 lowercase hexadecimal digits; none when the system's random
// source fails.
std::optional<std::string> draw_signin_state();

// The commands. Begin's error is "BAD_ENDPOINT" or "LISTEN".
util::Result<SignInStart, std::string> cloud_browser_signin_begin(std::shared_ptr<const CloudLinks> links,
                                                                  const std::shared_ptr<SignInState>& state,
                                                                  std::string_view endpoint, PageCopy page,
                                                                  const SignInTimings& timings = {});
SignInPhase cloud_browser_signin_poll(const SignInState& state);
void cloud_browser_signin_cancel(SignInState& state);

}  // namespace sorvane::cloud
