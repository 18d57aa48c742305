/*
 * Runs the device page's acknowledged requests. Each request copies a `SessionHandle` and emits
 * one event with an acknowledgement. It then blocks until a reading arrives, the window plus the
 * grace runs out, or the callback is destroyed. `await_ack` carries the reading from the client's
 * event thread through a `ReplyShared` slot that only the callback's `ReplySender` writes. The
 * error code of every awaited reading then goes through `classify_refusal`, and the `session_*`
 * wrappers turn an empty slot into an absent result.
 */
#include "socket/requests.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "socket/credentials.hpp"
#include "socket/session.hpp"
#include "socket/wire.hpp"

namespace sorvane::socket {

namespace {

using util::Json;
using std::chrono::milliseconds;

void log_tagged(std::string_view tag, const std::string& line) {
  forensic::forensic_tagged(std::string(tag), line);
}

// A single-use hand-over from the acknowledgement callback to the waiting request. Sending never
// blocks; the first reading wins; a sender destroyed without sending wakes the receiver at once.
template <class R>
struct ReplyShared {
  std::mutex mu;
  std::condition_variable cv;
  // Set at most once; the waiter moves it out after waking.
  std::optional<R> value;
  // Raised by the sender's destruction or by the waiter when it stops waiting; any send after that
  // is dropped.
  bool closed = false;
};

// Held only through a shared_ptr captured by the acknowledgement callback, so its destructor runs
// when the last copy of the callback is destroyed, whether or not it sent.
template <class R>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyShared<R>> shared) : shared_(std::move(shared)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    shared_->cv.notify_all();
  }
  void send(R reading) {
    std::lock_guard lock(shared_->mu);
    if (!shared_->value && !shared_->closed) shared_->value = std::move(reading);
    shared_->cv.notify_all();
  }

 private:
  std::shared_ptr<ReplyShared<R>> shared_;
};

// The reading is absent when the request was sent but nothing came back in time.
template <class R>
struct Awaited {
  bool sent = false;
  std::optional<R> reading;
};

// Emits `event` with an acknowledgement and waits up to window + 500 ms (from the end of the
// emit) for what `read` made of it on the client's thread. `read` must not throw; a throw is
// taken as an unreadable acknowledgement rather than crossing the client's thread.
template <class R, class Read>
Awaited<R> await_ack(const SessionHandle& h, std::string_view event, const Json& payload,
                     milliseconds window, Read read) {
  auto shared = std::make_shared<ReplyShared<R>>();
  auto sender = std::make_shared<ReplySender<R>>(shared);
  // False when the handle has no client or the client refuses the emit; `read` is moved into the
  // callback and runs there.
  bool sent = h.client && h.client->emit_with_ack(
                              event, payload, window,
                              [sender, read = std::move(read)](const net::SocketIoPayload& ack) {
                                try {
                                  sender->send(read(ack));
                                } catch (...) {
                                  // R{} is the empty reading, for example a ReleaseReading with
                                  // ok=false and no error.
                                  sender->send(R{});
                                }
                              });
  // If the local copy were kept, the sender would live until return, and a callback destroyed
  // unanswered would not wake the wait below.
  sender.reset();  // the callback now holds the only sending end
  if (!sent) return {};
  std::unique_lock lock(shared->mu);
  // The predicate absorbs spurious wakeups; with the default 5000 ms window the wait ends by 5500
  // ms at the latest, and sooner on a value or a closed slot.
  shared->cv.wait_for(lock, window + kReplyGrace,
                      [&] { return shared->value.has_value() || shared->closed; });
  // The reading is absent after a timeout or when the callback died without sending; `sent` is
  // true in both cases.
  Awaited<R> out{true, std::move(shared->value)};
  // Anything sent after this point is dropped.
  shared->closed = true;
  return out;
}

// Absent unless `obj` is an object whose `key` holds a string; a number under the key is not
// converted.
std::optional<std::string> string_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string debug_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The forensic rendering of one raw acknowledgement value in the release detail.
std::string debug_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "Null";
    case Json::value_t::boolean: return fmt::format("Bool({})", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("Number({})", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("Number({})", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      // A float keeps its fraction in the rendering, so 2e0 is not mistaken for the integer 2.
      std::string n = fmt::format("{}", v.get<double>());
      // fmt prints 2.0 as 2, which gets .0 appended; 1e+20, inf and nan already contain one of
      // these letters and stay as printed.
      if (n.find_first_of(".eEni") == std::string::npos) n += ".0";
      return fmt::format("Number({})", n);
    }
    case Json::value_t::string: return fmt::format("String({})", debug_string(v.get_ref<const std::string&>()));
    case Json::value_t::array:
      return fmt::format("Array({})", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    // Objects land here, along with any type the switch does not name; `replace` keeps invalid
    // UTF-8 from throwing during the dump.
    default:
      return fmt::format("Object({})", v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// Needs `obj` to be an object; an absent key renders as None, a present one, null included, as
// Some(...), e.g. Some(Null).
std::string raw_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "None";
  return fmt::format("Some({})", debug_value(*it));
}

// Floats, strings and booleans do not count: 2 gives true, while 0 and 1.0 give false.
bool positive_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() > 0;
  return false;
}

// The default value of each reading stands for an unreadable or unanswered acknowledgement: no
// value, not ok, no code.
struct ListReading {
  std::optional<Json> value;
  std::optional<std::string> error;
};

struct CodeReading {
  std::optional<std::string> short_code;
  std::optional<std::string> error;
};

struct OkReading {
  bool ok = false;
  std::optional<std::string> error;
};

}  // namespace

// Does nothing without a code; the three account codes reach `report_refusal` as a device-page
// verb, and any other code is only logged.
void classify_refusal(HandshakeOps& ops, std::string_view request,
                      const std::optional<std::string>& code) {
  if (!code) return;
  if (*code == "AUTH_TOKEN_EXPIRED" || *code == "AUTH_TOKEN_INVALID" ||
      *code == "ACCOUNT_RESTRICTED") {
    ops.report_refusal(request, *code, RefusalAuthority::DevicePageVerb);
    return;
  }
  log_tagged("socket", fmt::format("{} refused: {} (not an account verdict — reported, not acted on)",
                                   request, *code));
}

// A binary or unreadable acknowledgement reads as not ok and carries no error code.
ReleaseReading parse_release_ack(const net::SocketIoPayload& payload, bool revoke) {
  if (payload.binary) return {false, "ack=non-text", std::nullopt};
  auto obj = ack_object(payload);
  if (!obj) return {false, "ack=unreadable", std::nullopt};
  ReleaseReading r;
  if (obj->is_object()) {
    auto ok = obj->find("ok");
    // Only a JSON true counts; the string "true" or the number 1 fails.
    r.ok = ok != obj->end() && ok->is_boolean() && ok->get<bool>();
    // A revoke must also be confirmed by a positive integer `revoked` or a true `absent`:
    // {"ok":true,"revoked":0,"absent":false} reads as not ok.
    if (revoke && r.ok) {
      auto revoked = obj->find("revoked");
      auto absent = obj->find("absent");
      bool confirmed = revoked != obj->end() && positive_integer(*revoked);
      if (!confirmed) confirmed = absent != obj->end() && absent->is_boolean() && absent->get<bool>();
      r.ok = confirmed;
    }
    r.detail = fmt::format("ok={} revoked={} absent={} released={}", raw_field(*obj, "ok"),
                           raw_field(*obj, "revoked"), raw_field(*obj, "absent"),
                           raw_field(*obj, "released"));
  } else {
    r.detail = "ok=None revoked=None absent=None released=None";
  }
  r.error = string_field(*obj, "error");
  return r;
}

// Needs `h.state`, which is passed to `classify_refusal` unconditionally. A timeout reads as not
// ok with its own detail, and the error code is classified even when the release succeeded.
bool request_release_mobile(const SessionHandle& h, std::string_view mobile_id, bool revoke,
                            milliseconds window) {
  auto got = await_ack<ReleaseReading>(
      h, "pc:release-mobile", release_mobile_payload(mobile_id, revoke), window,
      [revoke](const net::SocketIoPayload& ack) { return parse_release_ack(ack, revoke); });
  if (!got.sent) {
    log_tagged("socket", fmt::format("pc:release-mobile revoke={} NOT SENT (emit failed)", revoke));
    return false;
  }
  ReleaseReading r = got.reading ? std::move(*got.reading)
                                 : ReleaseReading{false, "no ack within the window", std::nullopt};
  classify_refusal(*h.state, "pc:release-mobile", r.error);
  if (!r.ok) {
    log_tagged("socket", fmt::format("pc:release-mobile revoke={} FAILED — {}", revoke, r.detail));
    return false;
  }
  return true;
}

namespace {

// `read_value` picks the list out of the acknowledgement, and an error code is classified whether
// or not a list came back. The result is absent when the emit failed, no readable answer came in
// time, or the reader found no list.
template <class ReadValue>
std::optional<Json> request_list(const SessionHandle& h, const char* event, milliseconds window,
                                 ReadValue read_value) {
  auto got = await_ack<ListReading>(
      h, event, Json::object(), window, [read_value](const net::SocketIoPayload& ack) {
        auto obj = ack_object(ack);
        if (!obj) return ListReading{};
        return ListReading{read_value(*obj), string_field(*obj, "error")};
      });
  if (!got.sent) return std::nullopt;
  ListReading r = got.reading ? std::move(*got.reading) : ListReading{};
  classify_refusal(*h.state, event, r.error);
  return std::move(r.value);
}

}  // namespace

std::optional<Json> request_list_mobiles(const SessionHandle& h, milliseconds window) {
  return request_list(h, "pc:list-mobiles", window,
                      [](const Json& obj) { return read_mobiles_ack(obj); });
}

std::optional<Json> request_settings_list(const SessionHandle& h, milliseconds window) {
  // Only an array under `items` counts.
  return request_list(h, "settings:list", window, [](const Json& obj) -> std::optional<Json> {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find("items");
    if (it == obj.end() || !it->is_array()) return std::nullopt;
    return *it;
  });
}

// The pairing cell and the clock are copied into the callback, so it does not need `h` after the
// wait gives up. Log lines separate three outcomes: minted, refused with a code, and neither.
std::optional<std::string> request_refresh_code(const SessionHandle& h, milliseconds window) {
  std::shared_ptr<Cell<PairingCode>> pairing = h.pairing;
  std::shared_ptr<const Clock> clock = h.state ? h.state->clock : system_clock();
  auto got = await_ack<CodeReading>(
      h, "pc:refresh-code", Json::object(), window,
      [pairing, clock](const net::SocketIoPayload& ack) {
        auto obj = ack_object(ack);
        if (!obj) return CodeReading{};
        CodeReading r{string_field(*obj, "short_code"), string_field(*obj, "error")};
        if (r.short_code && pairing) {
          std::optional<Instant> expiry;
          auto in = obj->find("expires_in_ms");
          // A negative or non-integer value gives no expiry, but the code is still stored.
          if (in != obj->end() && in->is_number_integer() &&
              (in->is_number_unsigned() || in->get<std::int64_t>() >= 0)) {
            auto ms = in->get<std::uint64_t>();
            Instant now = clock->now();
            // `room` is how many milliseconds remain before Instant::max, so an `expires_in_ms`
            // that would overflow leaves the expiry absent instead of wrapping.
            auto room = std::chrono::duration_cast<milliseconds>(Instant::max() - now).count();
            if (ms <= static_cast<std::uint64_t>(room)) {
              expiry = now + milliseconds(static_cast<std::int64_t>(ms));
            }
          }
          // Stored whether or not anybody still waits: the pairing view shows it.
          auto cell = pairing->lock();
          // A poisoned cell is taken over, so an earlier writer's failure does not stop the new
          // code from being stored.
          if (cell.was_poisoned()) cell.take_over();
          *cell = PairingCode{r.short_code, expiry};
        }
        return r;
      });
  if (!got.sent) {
    log_tagged("pair", "refresh-code: could not emit (socket down) — no code minted");
    return std::nullopt;
  }
  CodeReading r = got.reading ? std::move(*got.reading) : CodeReading{};
  classify_refusal(*h.state, "pc:refresh-code", r.error);
  if (r.short_code) {
    log_tagged("pair", "refresh-code: minted");
    return r.short_code;
  }
  if (r.error) {
    log_tagged("pair", fmt::format("refresh-code: REFUSED by the server — {}", *r.error));
    return std::nullopt;
  }
  log_tagged("pair", "refresh-code: no ack within the timeout — no code minted");
  return std::nullopt;
}

// Needs `h.state` for classification and the protector. The result follows the server's answer
// alone; the name is then saved, even through a poisoned cell.
bool request_settings_update(const SessionHandle& h, std::string_view pc_name,
                             const std::filesystem::path& credentials_file, milliseconds window) {
  auto got = await_ack<OkReading>(
      h, "settings:update", pc_name_setting_payload(pc_name), window,
      [](const net::SocketIoPayload& ack) {
        auto obj = ack_object(ack);
        if (!obj || !obj->is_object()) return OkReading{};
        auto ok = obj->find("ok");
        return OkReading{ok != obj->end() && ok->is_boolean() && ok->get<bool>(),
                         string_field(*obj, "error")};
      });
  if (!got.sent) return false;
  OkReading r = got.reading ? std::move(*got.reading) : OkReading{};
  classify_refusal(*h.state, "settings:update", r.error);
  if (!r.ok) return false;
  if (h.credentials) {
    // The server holds the name now; a file that cannot be written is caught up by the next
    // rename or registration.
    change_and_save_credentials(
        *h.credentials, credentials_file, h.state->protector,
        [&](Credentials& c) { c.device_name = std::string(pc_name); }, /*through_poison=*/true);
  }
  return true;
}

// Returns only whether the emit was handed over. The callback holds its own shared_ptr to the
// state, which therefore lives as long as the callback.
bool request_setting_update(const SessionHandle& h, std::string_view key, const Json& value,
                            const std::optional<std::string>& updated_at) {
  if (!h.client) return false;
  std::shared_ptr<SessionState> state = h.state;
  return h.client->emit_with_ack(
      "settings:update", setting_update_payload(key, value, updated_at), kRequestAckWindow,
      [state](const net::SocketIoPayload& ack) {
        try {
          auto obj = ack_object(ack);
          if (!obj || !state) return;
          classify_refusal(*state, "settings:update", string_field(*obj, "error"));
        } catch (...) {
          // A reading that fails to render is not worth ending the client's thread for.
        }
      });
}

// `slots` guards the registry and is released on return, and the handle is a copy used without it.
// A handle with no state counts as no session, so callers can dereference `h.state`.
std::optional<SessionHandle> choose_session(Sessions& sessions, std::optional<Channel> channel) {
  auto slots = sessions.lock();
  SocketSession* s = channel ? slots->slot(*channel).get() : pick_session(*slots);
  if (!s) return std::nullopt;
  auto handle = s->session_handle();
  if (!handle || !handle->state) return std::nullopt;
  return handle;
}

bool session_release_mobile(Sessions& sessions, std::optional<Channel> channel,
                            std::string_view mobile_id, bool revoke, milliseconds window) {
  auto h = choose_session(sessions, channel);
  return h ? request_release_mobile(*h, mobile_id, revoke, window) : false;
}

std::optional<std::string> session_refresh_code(Sessions& sessions, std::optional<Channel> channel,
                                                milliseconds window) {
  auto h = choose_session(sessions, channel);
  return h ? request_refresh_code(*h, window) : std::nullopt;
}

std::optional<Json> session_settings_list(Sessions& sessions, std::optional<Channel> channel,
                                          milliseconds window) {
  auto h = choose_session(sessions, channel);
  return h ? request_settings_list(*h, window) : std::nullopt;
}

std::optional<bool> session_settings_update(Sessions& sessions, std::optional<Channel> channel,
                                            std::string_view pc_name,
                                            const std::filesystem::path& credentials_file,
                                            milliseconds window) {
  auto h = choose_session(sessions, channel);
  if (!h) return std::nullopt;
  return request_settings_update(*h, pc_name, credentials_file, window);
}

// The outer optional is absent only when no session was chosen; a session that gave no list yields
// an engaged outer holding an absent inner.
std::optional<std::optional<Json>> session_list_mobiles(Sessions& sessions,
                                                        std::optional<Channel> channel,
                                                        milliseconds window) {
  auto h = choose_session(sessions, channel);
  if (!h) return std::nullopt;
  return std::optional<std::optional<Json>>(request_list_mobiles(*h, window));
}

}  // namespace sorvane::socket
