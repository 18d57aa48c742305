/*
 * Turns the stored Cloud Key config into the status record the pages read, and carries out the key
 * commands. Each command changes the config inside `CloudState::update`, saves it there, and then
 * works only on the returned copy: it logs, keeps or forgets the relay memory, and tells the
 * pages. `publish_cloud_status` builds the status, runs the caller's hook, emits the state event
 * and asks for the cloud dial when the key is ready or expired. Sign-out instead empties the cloud
 * slot and emits without dialling. A failed save is only logged, so the command still answers the
 * status of the changed config in memory.
 */
#include "cloud/cloud_status.hpp"

#include <fmt/format.h>

#include "cloud/relay_failover.hpp"
#include "forensic/forensic_log.hpp"
#include "socket/channel_dial.hpp"
#include "util/text.hpp"

namespace sorvane::cloud {
namespace {

void log_cloud(std::string_view message) { forensic::forensic_tagged("cloud", message); }

// Logs only on error, with `what` naming the step that failed.
void log_save_failure(const util::Status<std::string>& saved, std::string_view what) {
  if (saved.is_err()) log_cloud(fmt::format("{}: {}", what, log_text(saved.error())));
}

// With no sessions registry the channel reads as not registered.
bool cloud_registered(const CloudLinks& links) {
  return links.sessions && socket::channel_registered(*links.sessions, socket::Channel::cloud);
}

// Trailing '/' removed, ASCII letters folded, after the white space at both ends.
std::string normal_address(std::string_view address) {
  std::string_view s = util::trim_unicode(address);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return util::ascii_lower(s);
}

// One builder for both JSON kinds: OrderedJson keeps this insertion order for the command answer,
// while Json stores its members sorted for the event. `opt` turns an empty optional into null.
template <class J>
J status_object(const CloudStatus& s) {
  auto opt = [](const auto& v) { return v ? J(*v) : J(nullptr); };
  J j = J::object();
  j["endpoint"] = s.endpoint;
  j["key_set"] = s.key_set;
  j["key_head"] = opt(s.key_head);
  j["plan"] = opt(s.plan);
  j["subject"] = opt(s.subject);
  j["expires_at"] = opt(s.expires_at);
  j["readiness"] = s.readiness;
  j["auth_error"] = opt(s.auth_error);
  return j;
}

}  // namespace

// The loop runs from index 1 to size-2, which drops the quotes quoted() puts around the text. An
// escaped quote becomes a bare '"', and every other backslash pair is copied as two characters.
// For example, a"b quotes to "a\"b" and comes out as a"b.
std::string log_text(std::string_view text) {
  std::string q = util::quoted(text);
  // quoted() also escapes '"'; put those back, the quotes around the text go.
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\' && q[i + 1] == '"') {
      out.push_back('"');
      ++i;
    } else if (q[i] == '\\') {
      out.push_back('\\');
      out.push_back(q[i + 1]);
      ++i;
    } else {
      out.push_back(q[i]);
    }
  }
  return out;
}

util::OrderedJson cloud_status_json(const CloudStatus& status) {
  return status_object<util::OrderedJson>(status);
}

util::Json cloud_status_event(const CloudStatus& status) { return status_object<util::Json>(status); }

// Plan, subject and expiry are filled only when the key's payload decodes. Otherwise they stay
// null while key_set and key_head still show the key.
CloudStatus build_cloud_status(const CloudLinks& links, const CloudConfig& config) {
  CloudStatus s;
  if (config.jwt) {
    if (auto claims = decode_jwt_claims(*config.jwt)) {
      s.plan = claims->plan;
      s.subject = claims->sub;
      s.expires_at = claims->exp;
    }
  }
  bool registered = cloud_registered(links);
  Readiness readiness = cloud_readiness(config, links.now_seconds());
  // A registered cloud channel keeps working past the key's expiry, so the pages see ready then.
  if (readiness.kind == ReadinessKind::KeyExpired && registered) readiness = {ReadinessKind::Ready, {}};
  s.endpoint = config.endpoint;
  s.key_set = config.jwt.has_value();
  if (config.jwt) s.key_head = key_head(*config.jwt);
  s.readiness = std::string(readiness_text(readiness.kind));
  s.auth_error = config.auth_error;
  // The stored refusal wins. Otherwise a Rejected readiness supplies its own code, for example the
  // insecure-endpoint code, which the store never records.
  if (!s.auth_error && readiness.kind == ReadinessKind::Rejected) s.auth_error = readiness.auth_error;
  return s;
}

void emit_cloud_state(const CloudLinks& links) {
  // Without a state or an emit hook nothing is sent. Exceptions from the snapshot, the build or
  // the hook are swallowed.
  if (!links.state || !links.emit_to_pages) return;
  try {
    CloudStatus status = build_cloud_status(links, cloud_config_snapshot(*links.state));
    links.emit_to_pages(std::string(kCloudStateEvent), cloud_status_event(status));
  } catch (const std::exception&) {
    // A failed emit is not reported.
  }
}

CloudStatus publish_cloud_status(const CloudLinks& links, const CloudConfig& config,
                                 const BeforePublish& before_publish) {
  // The dial decision uses the raw readiness, not the status's adjusted one. Both ready and
  // key_expired dial.
  Readiness readiness = cloud_readiness(config, links.now_seconds());
  CloudStatus status = build_cloud_status(links, config);
  // The hook runs before the event, so a caller's own state is settled before any page reacts.
  if (before_publish) before_publish(status);
  emit_cloud_state(links);
  if ((readiness.kind == ReadinessKind::Ready || readiness.kind == ReadinessKind::KeyExpired) &&
      links.ensure_dialed) {
    links.ensure_dialed(socket::Channel::cloud);
  }
  return status;
}

CloudStatus store_cloud_key(const CloudLinks& links, std::string key, std::string endpoint,
                            const BeforePublish& before_publish) {
  log_cloud(fmt::format("Cloud Key saved (head={}) endpoint={}", log_text(key_head(key)),
                        log_text(endpoint)));
  util::Status<std::string> saved = util::ok();
  // The save runs under the `CloudState` mutex, so the written file matches the copy returned
  // here.
  CloudConfig copy = links.state->update([&](CloudConfig& c) {
    set_cloud_key(c, std::move(key), std::move(endpoint));
    saved = save_cloud_config(c, *links.state);
  });
  log_save_failure(saved, "config save FAILED");
  // The relay memory is kept only for this endpoint and key. Its owner is the copy's pair.
  keep_relay_memory_for(copy.endpoint, copy.jwt);
  return publish_cloud_status(links, copy, before_publish);
}

CloudStatus cloud_save_key(const CloudLinks& links, std::string_view key_in,
                           std::string_view endpoint_in) {
  // Both values are trimmed before checking. A malformed key or an empty endpoint takes the
  // refusal path below.
  std::string key(util::trim_unicode(key_in));
  std::string endpoint(util::trim_unicode(endpoint_in));
  if (!endpoint.empty() && is_jwt_shaped(key)) {
    return store_cloud_key(links, std::move(key), std::move(endpoint));
  }
  log_cloud("Cloud Key rejected locally (not JWT-shaped / no endpoint)");
  util::Status<std::string> saved = util::ok();
  // The old key, if any, stays stored. The KEY_MALFORMED code makes readiness Rejected, so the
  // publish below starts no dial. A non-empty endpoint is still kept.
  CloudConfig copy = links.state->update([&](CloudConfig& c) {
    if (!endpoint.empty()) c.endpoint = endpoint;
    c.auth_error = "KEY_MALFORMED";
    saved = save_cloud_config(c, *links.state);
  });
  log_save_failure(saved, "config save FAILED");
  forget_relay_memory("the Cloud Key was refused");
  return publish_cloud_status(links, copy);
}

// The key and the refusal code go, but the endpoint stays. Readiness then reads no_key, or
// no_endpoint when the endpoint is empty. The status is built without publishing, so no dial is
// asked for.
CloudStatus cloud_clear_key(const CloudLinks& links) {
  util::Status<std::string> saved = util::ok();
  CloudConfig copy = links.state->update([&](CloudConfig& c) {
    c.jwt.reset();
    c.auth_error.reset();
    saved = save_cloud_config(c, *links.state);
  });
  log_save_failure(saved, "config save FAILED");
  log_cloud("Cloud Key cleared (user sign-out)");
  forget_relay_memory("signed out");
  if (links.sessions) socket::set_session(*links.sessions, socket::Channel::cloud, nullptr);
  CloudStatus status = build_cloud_status(links, copy);
  emit_cloud_state(links);
  return status;
}

CloudStatus cloud_status(const CloudLinks& links, std::string_view canonical,
                         const std::vector<std::string>& legacy) {
  std::optional<std::pair<std::string, std::string>> migrated;
  util::Status<std::string> saved = util::ok();
  // The config is saved, and the event sent, only when the endpoint actually migrated. The answer
  // comes from a fresh snapshot.
  links.state->update([&](CloudConfig& c) {
    migrated = migrate_relay_endpoint(c.endpoint, canonical, legacy);
    if (!migrated) return;
    c.endpoint = migrated->second;
    saved = save_cloud_config(c, *links.state);
  });
  log_save_failure(saved, "config save FAILED after endpoint migration");
  if (migrated) {
    log_cloud(fmt::format("relay endpoint migrated off a retired address: {} → {} (one-time, "
                          "matched the retired list by value; a self-hosted endpoint is never "
                          "touched)",
                          log_text(migrated->first), log_text(migrated->second)));
    emit_cloud_state(links);
  }
  return build_cloud_status(links, cloud_config_snapshot(*links.state));
}

std::optional<std::pair<std::string, std::string>> migrate_relay_endpoint(
    std::string_view stored, std::string_view canonical, const std::vector<std::string>& legacy) {
  if (util::trim_unicode(canonical).empty()) return std::nullopt;
  std::string stored_normal = normal_address(stored);
  if (stored_normal.empty() || stored_normal == normal_address(canonical)) return std::nullopt;
  for (const auto& retired : legacy) {
    if (normal_address(retired) == stored_normal) {
      return std::make_pair(std::string(util::trim_unicode(stored)),
                            std::string(util::trim_unicode(canonical)));
    }
  }
  return std::nullopt;
}

}  // namespace sorvane::cloud
