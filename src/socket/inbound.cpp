/*
 * Binds the socket events of one session to handlers that forward them to the pages through the
 * emit hook, track speech activity and the SPEAKING focus lock, answer sys:ping, handle
 * auth:expired and run dictation for inject:request. Most page-facing forwards happen only on the
 * primary channel, while audio timestamps and speech-end flags are updated on both channels. Every
 * handler receives a copy of HandlerCells, whose shared cells (focus lock, deadline, flags,
 * credentials, roster) are taken under their locks. Registration also installs the handshake's
 * open and close callbacks and the presence and control-key handlers.
 */
#include "socket/inbound.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "focus/window_info.hpp"
#include "forensic/forensic_log.hpp"
#include "platform/desktop.hpp"
#include "socket/control_keys.hpp"
#include "socket/roster.hpp"
#include "socket/row_pictures.hpp"
#include "socket/run_inject.hpp"
#include "socket/timeline_row.hpp"
#include "socket/wire.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace {

void to_stderr(const std::string& line) {
  std::fprintf(stderr, "[sorvane] %s\n", line.c_str());
  std::fflush(stderr);
}

// Decides through the handler context, which combines admission and channel.
bool primary(const HandlerCells& h) {
  return is_primary_channel(h.context);
}

void emit_page(const HandlerCells& h, const std::string& event, const util::Json& payload) {
  // Without an emit hook, the event is dropped.
  if (h.emit_hook) h.emit_hook(event, payload);
}

void forward(const HandlerCells& h, std::string_view page_event, const util::Json* first) {
  // A missing first argument forwards nothing.
  if (first != nullptr) emit_page(h, std::string(page_event), *first);
}

std::string string_field_or(const util::Json& v, const char* key, std::string fallback) {
  // Anything that is not an object, lacks the key, or holds a non-string value gives the fallback.
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

void register_control_key_handler(net::SocketIoClient& client, const HandlerCells& h) {
  client.on("control:key", [h](const net::SocketIoPayload& p, net::SocketIoClient& c) {
    // The context is built again for each event, so it always reflects the current handler cells.
    // client_emit sends on the client that delivered this event.
    ControlKeyContext context;
    context.emit = h.emit_hook;
    context.client_emit = [&c](const std::string& event, const util::Json& payload) {
      (void)c.emit(event, payload);
    };
    context.handler = h.context;
    context.smoke_allowlist = h.cells.smoke_allowlist;
    context.focus_lock = h.cells.focus_lock;
    context.clock = h.cells.state->clock;
    on_control_key(std::span<const util::Json>(p.args), context);
  });
}

}  // namespace

const util::Json* first_argument(const net::SocketIoPayload& payload) {
  // A binary payload never yields a JSON argument, even when it carries args.
  if (payload.binary || payload.args.empty()) return nullptr;
  return &payload.args.front();
}

void forward_event(const HandlerCells& h, std::string_view page_event, const util::Json* first) {
  // The secondary channel forwards nothing through this path.
  if (primary(h)) forward(h, page_event, first);
}

void forward_stt_activity(const HandlerCells& h, std::string_view page_event,
                          const util::Json* first) {
  // Activity is stamped on both channels, before the primary check inside forward_event.
  touch_audio_activity(*h.cells.audio_stamp, h.cells.state->clock->now());
  forward_event(h, page_event, first);
}

void forward_stt_final(const HandlerCells& h, const util::Json* first) {
  touch_audio_activity(*h.cells.audio_stamp, h.cells.state->clock->now());
  if (first != nullptr && first->is_object()) {
    auto text = first->find("text");
    if (text != first->end() && text->is_string()) {
      auto seg = first->find("is_segment");
      bool is_segment = seg != first->end() && seg->is_boolean() && seg->get<bool>();
      // Segment finals leave the speech-end flags untouched; only a final that ends the utterance
      // updates them.
      if (!is_segment) {
        auto flags = h.cells.speech_end_flags->lock();
        // A lock poisoned by another thread is taken over, because the flags are simply
        // overwritten here.
        flags.take_over();
        // Real text means speech continued, so a previous audio stop and a previous empty final
        // are cleared. A blank final is recorded as empty instead.
        if (!util::trim_unicode(text->get_ref<const std::string&>()).empty()) {
          flags->audio_stopped = false;
          flags->empty_final = false;
        } else {
          flags->empty_final = true;
        }
      }
    }
  }
  forward_event(h, "sorvane://stt-final", first);
}

void forward_history_event(const HandlerCells& h, std::string_view page_event,
                           std::string_view socket_event, const util::Json* first) {
  // Unlike forward_event, history events are forwarded from either channel; the channel tag lets
  // the page tell them apart.
  if (first == nullptr) return;
  auto tagged = channel_tagged_payload(*first, h.context.channel);
  if (!tagged) {
    forensic::forensic_tagged(
        "timeline",
        fmt::format("{} was not an object — dropped rather than cached untagged", socket_event));
    return;
  }
  emit_page(h, std::string(page_event), *tagged);
}

void on_audio_start(const HandlerCells& h, const util::Json* first) {
  Instant now = h.cells.state->clock->now();
  // Stamped on both channels, before the primary check.
  touch_audio_activity(*h.cells.audio_stamp, now);
  if (!primary(h)) return;
  forward(h, "sorvane://audio-start", first);
  std::optional<focus::WindowInfo> window;
  if (auto windows = platform::current_desktop().windows) {
    window = focus::describe_window(*windows, windows->foreground());
  }
  // Without a foreground window nothing is armed, so no lock and no deadline are set.
  if (!window) {
    to_stderr("audio:start → no live foreground to lock (a following inject caches)");
    forensic::forensic_tagged("lock", "audio:start → no live foreground to lock");
    return;
  }
  {
    auto lock = h.cells.focus_lock->lock();
    // Never arm through a lock another thread broke.
    if (lock.was_poisoned()) return;
    arm_speaking_lock(*lock, window->hwnd, window->app, window->title);
  }
  {
    // The deadline is set after the lock is armed, starting from the same `now` that stamped the
    // audio activity.
    auto deadline = h.cells.armed_deadline->lock();
    if (deadline.was_poisoned()) return;
    *deadline = speaking_deadline_from(now);
  }
  to_stderr(fmt::format("audio:start → SPEAKING lock hwnd={} app={}", window->hwnd, window->app));
  forensic::forensic_tagged(
      "lock", fmt::format("audio:start → force_lock hwnd={} app={}", window->hwnd, window->app));
}

void on_audio_stop(const HandlerCells& h, const util::Json* first) {
  {
    auto flags = h.cells.speech_end_flags->lock();
    // audio_stopped is set on both channels; only the page forward depends on the primary check.
    flags.take_over();
    flags->audio_stopped = true;
  }
  if (!primary(h)) return;
  forward(h, "sorvane://audio-stop", first);
  to_stderr("audio:stop → speak ended (lock retained until inject resolves/watchdog)");
}

void on_auth_expired(const HandlerCells& h, net::SocketIoClient& client) {
  SessionState& state = *h.cells.state;
  state.clear_handshake_ack("auth:expired");
  // With a refusal hook installed, the hook decides what happens next; the token stays in the
  // record and no registration is sent.
  if (state.refusal_hook) {
    state.report_refusal("auth:expired", "auth:expired", RefusalAuthority::IdentityHandshake);
    return;
  }
  to_stderr("auth:expired — clearing token, re-registering");
  forensic::forensic_tagged("socket", "auth:expired — clearing token, re-registering");
  // The token, pc_id and room_uuid are cleared before the roster and the registration, so the
  // registration goes out tokenless. It still passes the closing gate.
  change_credentials_save_later(state.credentials, state.protector, [](Credentials& c) {
    c.token.reset();
    c.pc_id.reset();
    c.room_uuid.reset();
  });
  h.cells.roster->clear_roster();
  send_register(client, h.cells.state, h.cells.roster);
}

void on_sys_ping(const util::Json* first, net::SocketIoClient& client) {
  // A ping without a string nonce gets no pong.
  if (first == nullptr || !first->is_object()) return;
  auto nonce = first->find("nonce");
  if (nonce == first->end() || !nonce->is_string()) return;
  (void)client.emit("sys:pong", sys_pong_payload(nonce->get_ref<const std::string&>()));
}

void on_inject_request(const HandlerCells& h, const net::SocketIoPayload& payload,
                       net::SocketIoClient& client) {
  const util::Json* first = first_argument(payload);
  Channel channel = h.context.channel;
  // A non-primary channel still answers with INJECT_NOT_PRIMARY so the sender gets a result, but
  // only when the request parses. A binary or empty payload gets no reply here.
  if (!primary(h)) {
    if (first == nullptr) return;
    auto request = read_inject_request(*first);
    if (!request) return;
    util::Json refusal =
        inject_result_payload(false, "sendinput", std::string("INJECT_NOT_PRIMARY"), std::nullopt,
                              "", *request, FocusReport{});
    forensic::forensic_tagged(
        "admission", fmt::format("inject:request REFUSED — channel not primary (request_id={})",
                                 util::some_or_none(request->request_id)));
    // Refused or not, a minted picture row keeps its picture like every other.
    (void)mint_inject_row(h.emit_hook, channel, *first, *request, refusal, keep_row_picture);
    (void)client.emit("inject:result", refusal);
    return;
  }
  // These early returns on the primary channel send no inject:result to the server.
  if (payload.binary) {
    forensic::forensic_tagged(
        "inject", "inject:request arrived as a NON-TEXT payload — dropped with no result");
    return;
  }
  if (first == nullptr) {
    forensic::forensic_tagged("inject", "inject:request arrived EMPTY — dropped with no result");
    return;
  }
  // Only the size of the image string is logged, never its contents.
  std::size_t image_chars = 0;
  if (first->is_object()) {
    auto image = first->find("image_b64");
    if (image != first->end() && image->is_string())
      image_chars = image->get_ref<const std::string&>().size();
  }
  forensic::forensic_tagged(
      "inject", fmt::format("inject:request ARRIVED source={} request_id={} image_b64_chars={}",
                            string_field_or(*first, "source", "?"),
                            string_field_or(*first, "request_id", "-"), image_chars));
  auto request = read_inject_request(*first);
  if (!request) {
    forensic::forensic_tagged(
        "inject", "inject:request UNPARSEABLE (no `text` field?) — dropped with no result");
    return;
  }
  // Built once, on the first request that reaches this point, and shared by every later request.
  static const InjectOps ops = program_inject_ops();
  SessionCells const& c = h.cells;
  RequestContext context{c.smoke_allowlist, c.focus_lock, c.armed_deadline, c.dedup_table};
  // The lock cells are passed to run_inject; no lock is held while it runs.
  std::optional<util::Json> answer = run_inject(*request, context, false, ops);
  // A picture from the phone is kept with its row, so the timeline can show it at full size.
  auto minted = mint_inject_row(h.emit_hook, channel, *first, *request, answer, keep_row_picture);
  // When no row is minted, neither the page nor the server gets a result.
  if (!minted) return;
  auto& [row_id, result] = *minted;
  // The page gets a copy with channel, row_id and, for image requests, entry_kind added. The
  // server receives the unmodified result.
  util::Json page = result;
  if (page.is_object()) {
    page["channel"] = std::string(channel_name(channel));
    page["row_id"] = row_id;
    if (request->source == "image") page["entry_kind"] = "image";
  }
  emit_page(h, "sorvane://inject-result", page);
  (void)client.emit("inject:result", result);
}

void register_inbound_handlers(net::SocketIoClient& client, const HandlerCells& h) {
  // The open and close callbacks capture the cells by value, so they stay valid after this
  // function returns.
  auto cells = h.cells;
  client.on_open([cells](net::SocketIoClient& c) {
    on_socket_open(c, *cells.connected, cells.state, cells.roster);
  });
  client.on_close([cells](net::SocketIoClient&, const std::string&) {
    on_socket_close(*cells.connected, *cells.state);
  });
  // Each handler captures its own copy of h.
  auto on = [&client, h](const char* event, auto body) {
    client.on(event,
              [h, body](const net::SocketIoPayload& p, net::SocketIoClient& c) { body(h, p, c); });
  };
  using P = const net::SocketIoPayload&;
  using C = net::SocketIoClient&;
  using H = const HandlerCells&;
  on("stt:interim",
     [](H hc, P p, C) { forward_stt_activity(hc, "sorvane://stt-interim", first_argument(p)); });
  on("stt:final", [](H hc, P p, C) { forward_stt_final(hc, first_argument(p)); });
  on("stt:level",
     [](H hc, P p, C) { forward_stt_activity(hc, "sorvane://stt-level", first_argument(p)); });
  on("stt:engine-status",
     [](H hc, P p, C) { forward_event(hc, "sorvane://stt-engine-status", first_argument(p)); });
  on("billing:budget",
     [](H hc, P p, C) { forward_event(hc, "sorvane://billing-budget", first_argument(p)); });
  on("history:updated", [](H hc, P p, C) {
    forward_history_event(hc, "sorvane://history-updated", "history:updated", first_argument(p));
  });
  on("history:deleted", [](H hc, P p, C) {
    forward_history_event(hc, "sorvane://history-deleted", "history:deleted", first_argument(p));
  });
  // settings:updated is registered only on the LAN client.
  if (h.context.channel == Channel::lan) {
    on("settings:updated",
       [](H hc, P p, C) { forward_event(hc, "sorvane://settings-updated", first_argument(p)); });
  }
  on("auth:expired", [](H hc, P, C c) { on_auth_expired(hc, c); });
  on("audio:start", [](H hc, P p, C) { on_audio_start(hc, first_argument(p)); });
  on("audio:stop", [](H hc, P p, C) { on_audio_stop(hc, first_argument(p)); });
  on("audio:pause",
     [](H hc, P p, C) { forward_event(hc, "sorvane://audio-pause", first_argument(p)); });
  on("audio:resume",
     [](H hc, P p, C) { forward_event(hc, "sorvane://audio-resume", first_argument(p)); });
  on("inject:request", [](H hc, P p, C c) { on_inject_request(hc, p, c); });
  register_control_key_handler(client, h);
  on("sys:ping", [](H, P p, C c) { on_sys_ping(first_argument(p), c); });
  on("pc:mobile-joined", [](H hc, P p, C c) {
    on_mobile_joined(
        *hc.cells.roster, hc.context, first_argument(p),
        [&c](std::string_view event, const util::Json& arg) { return c.emit(event, arg); });
  });
  on("pc:mobile-left",
     [](H hc, P p, C) { on_mobile_left(*hc.cells.roster, hc.context, first_argument(p)); });
}

}  // namespace sorvane::socket
