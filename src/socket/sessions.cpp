/*
 * Implements the registry's constructor, its factory and its read-only lookups. Each lookup takes
 * the registry lock first and then briefly takes the admission lock inside it to learn the primary
 * channel. The admission lock is a temporary that is released at the end of that expression,
 * before any slot is read.
 */
#include "socket/sessions.hpp"

namespace sorvane::socket {

Sessions::Sessions(std::shared_ptr<AdmissionState> admission) : admission_(std::move(admission)) {
  // The slots hold the same admission state as the registry, so pick_session, which only gets the
  // slots, can reach it.
  slots_.lock()->admission = admission_;
}

std::shared_ptr<Sessions> new_sessions(Channel default_channel, std::shared_ptr<const Clock> clock) {
  return std::make_shared<Sessions>(
      std::make_shared<AdmissionState>(default_channel, std::move(clock)));
}

bool is_primary_channel(const HandlerContext& context) {
  // Without admission state, every handler counts as primary.
  if (!context.admission) return true;
  return primary_channel(*context.admission->lock()) == context.channel;
}

Channel current_primary_channel(Sessions& sessions) {
  auto slots = sessions.lock();
  return primary_channel(*slots->admission->lock());
}

SocketSession* pick_session(SessionSlots& slots) {
  Channel primary = primary_channel(*slots.admission->lock());
  if (auto& s = slots.slot(primary)) return s.get();
  // The other slot is tried only when the primary one is empty; for example, primary cloud with
  // only lan live answers the lan session.
  if (auto& s = slots.slot(other_channel(primary))) return s.get();
  return nullptr;
}

std::optional<RequestContext> resident_session_context(Sessions& sessions) {
  auto slots = sessions.lock();
  if (slots.was_poisoned()) return std::nullopt;
  if (SocketSession* s = pick_session(*slots)) return s->request_context();
  return std::nullopt;
}

std::string primary_device_name(Sessions& sessions, std::string_view fallback) {
  auto slots = sessions.lock();
  if (slots.was_poisoned()) return std::string(fallback);
  if (SocketSession* s = pick_session(*slots)) return s->channel_status_snapshot().device_name;
  return std::string(fallback);
}

PairingSnapshot pairing_code_snapshot(Sessions& sessions, Channel channel,
                                      PairingSnapshot fallback) {
  auto slots = sessions.lock();
  if (slots.was_poisoned()) return fallback;
  // Only the named channel is read here: an empty slot gives the fallback, not the other channel's
  // session.
  const auto& s = slots->slot(channel);
  if (!s) return fallback;
  return PairingSnapshot{s->current_pairing_code(), s->pairing_snapshot(), s->mobiles(),
                         s->handshake_acked(), s->current_pcid()};
}

}  // namespace sorvane::socket
