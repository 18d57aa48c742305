#include "cloud/relay_refusal.hpp"

#include <fmt/format.h>

#include "cloud/relay_failover.hpp"
#include "forensic/forensic_log.hpp"
#include "forensic/stderr_line.hpp"
#include "socket/channel_dial.hpp"
#include "util/thread.hpp"

namespace sorvane::cloud {

bool is_account_code(std::string_view code) {
  return code == "auth:expired" || code == "AUTH_TOKEN_EXPIRED" || code == "AUTH_TOKEN_INVALID";
}

socket::RefusalHook relay_refusal_callback(std::weak_ptr<const CloudLinks> links) {
  return [links = std::move(links)](const std::string& code, socket::RefusalAuthority authority) {
    if (auto held = links.lock()) on_relay_refusal(std::move(held), code, authority);
  };
}

void on_relay_refusal(std::shared_ptr<const CloudLinks> links, const std::string& code,
                      socket::RefusalAuthority authority) {
  try {
    std::thread t = util::spawn_named("sorvane-relay-refusal",
                                      [links = std::move(links), code, authority] {
                                        handle_relay_refusal(*links, code, authority);
                                      });
    t.detach();
  } catch (const std::system_error& e) {
    forensic::forensic_tagged(
        "cloud", fmt::format("relay refusal thread FAILED to start ({}) — code {} not recorded",
                             e.what(), log_text(code)));
  }
}

void handle_relay_refusal(const CloudLinks& links, const std::string& code,
                          socket::RefusalAuthority authority) {
  bool code_is_account = is_account_code(code);
  bool account_level = code_is_account && authority == socket::RefusalAuthority::IdentityHandshake;
  std::string shown = log_text(code);
  forensic::forensic_tagged(
      "cloud", fmt::format("relay refused identity ({}) — account_level={} (code_is_account={} "
                           "authority={})",
                           shown, account_level, code_is_account,
                           socket::refusal_authority_name(authority)));
  forensic::stderr_line(fmt::format("cloud relay refused identity: {}", shown));
  if (links.state) record_relay_refusal(*links.state, account_level, code);
  forget_relay_memory("the relay refused the Cloud Key");
  if (authority == socket::RefusalAuthority::IdentityHandshake && links.sessions) {
    socket::set_session(*links.sessions, socket::Channel::cloud, nullptr);
  }
  emit_cloud_state(links);
}

void record_relay_refusal(CloudState& state, bool account_level, const std::string& code) {
  util::Status<std::string> saved = util::ok();
  state.update([&](CloudConfig& c) {
    if (account_level) {
      revoke_cloud_key(c, code);
    } else {
      c.auth_error = code;
    }
    saved = save_cloud_config(c, state);
  });
  if (saved.is_err()) {
    forensic::forensic_tagged("cloud",
                              fmt::format("config save FAILED: {}", log_text(saved.error())));
  }
}

}  // namespace sorvane::cloud
