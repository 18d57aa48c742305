/*
 * Builds the tray icon and its five-item menu and keeps them in step with app events.
 * draw_status_icon supersamples sample(), an ordered list of shapes, into a 32x32 RGBA image, once
 * per grey, green and red dot. build_tray keeps items, tray and icons in a shared TrayRuntime held
 * by three listeners, so locale, offline and tray-state events relabel items, set the tooltip or
 * swap the icon. Clicks go to on_tray_menu_event and on_tray_icon_event; Quit asks first.
 */
#include "shell/tray.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "shell/exit_path.hpp"
#include "shell/instance.hpp"
#include "shell/offline.hpp"
#include "shell/ui_text.hpp"
#include "util/json.hpp"

namespace sorvane::shell {
namespace {

struct Rgba {
  float r, g, b, a;
};

float round_half_away(float v) { return v < 0 ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f); }

// Rounds half away from zero, then clamps to 0..255: 2.5 gives 3, 255.4 gives 255, -0.3 gives 0.
std::uint8_t to_byte(float v) {
  float r = round_half_away(v);
  if (r < 0.0f) r = 0.0f;
  if (r > 255.0f) r = 255.0f;
  return static_cast<std::uint8_t>(r);
}

// Squared distance from (x, y) to the rectangle with centre (cx, cy) and half extents (hw, hh).
float rect_dist2(float x, float y, float cx, float cy, float hw, float hh) {
  // Each axis counts only the distance outside the half extent, so inside points give 0; comparing
  // the result with t gives a rectangle with corners rounded by sqrt(t), e.g. 0.16 gives 0.4.
  float dx = std::max(std::fabs(x - cx) - hw, 0.0f);
  float dy = std::max(std::fabs(y - cy) - hh, 0.0f);
  return dx * dx + dy * dy;
}

bool on_arc(float x, float y, float cx, float cy, float lo, float hi) {
  float a = std::atan2(y - cy, x - cx);
  // atan2 answers in -pi..pi and both bounds are exclusive; the point must also lie within 0.75 of
  // radius 3, a stroke 1.5 wide.
  if (!(a > lo && a < hi)) return false;
  float d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
  return std::fabs(d - 3.0f) <= 0.75f;
}

Rgba sample(float x, float y, Rgb dot) {
  // Tests run in order and the first match wins, so earlier shapes cover later ones; the circle of
  // radius 4.3 (4.3 * 4.3 = 18.49) takes the caller's dot colour, a fixed ring follows out to 5.5,
  // and a point matching nothing is transparent.
  float dd = (x - 25.8f) * (x - 25.8f) + (y - 25.8f) * (y - 25.8f);
  if (dd <= 18.49f) return {float(dot.r), float(dot.g), float(dot.b), 255.0f};
  if (dd <= 30.25f) return {15, 23, 42, 255};
  if (on_arc(x, y, 9.2f, 4.4f, -2.967f, -1.745f)) return {45, 212, 191, 255};
  if (on_arc(x, y, 20.8f, 4.4f, -1.396f, -0.175f)) return {45, 212, 191, 255};
  // Only points with y at least 15.4 are tested against this ring, so just part of it is drawn.
  if (y >= 15.4f) {
    float d = std::sqrt((x - 15.0f) * (x - 15.0f) + (y - 15.4f) * (y - 15.4f));
    if (std::fabs(d - 8.8f) <= 1.5f) return {250, 250, 250, 255};
  }
  if (rect_dist2(x, y, 15.0f, 25.9f, 0.7f, 1.1f) <= 0.16f) return {250, 250, 250, 255};
  if (rect_dist2(x, y, 15.0f, 27.9f, 4.3f, 0.1f) <= 0.81f) return {250, 250, 250, 255};
  if (rect_dist2(x, y, 15.0f, 10.8f, 2.8f, 5.6f) <= 6.76f) return {129, 140, 248, 255};
  if (rect_dist2(x, y, 16.0f, 16.0f, 10.4f, 10.4f) <= 31.36f) return {11, 16, 32, 255};
  return {0, 0, 0, 0};
}

// The tray's live parts, shared by its listeners.
struct TrayRuntime {
  // Held through a shared_ptr copied into each listener, so these parts live as long as any
  // listener does.
  platform::TrayIconPtr tray;
  platform::MenuItemPtr show_main, show_capsule, offline_toggle, status, quit;
  platform::Image grey, green, red;
  std::mutex last_state_mu;
  // Starts as "disconnected", matching the grey icon the tray is created with, so a first
  // "disconnected" state changes nothing.
  std::string last_state = "disconnected";
};

void relabel_tray(const platform::AppHandle& app, TrayRuntime& rt, const Neighbours& neighbours) {
  (void)rt.show_main->set_text(ui_text_current(kTextShowMain));
  (void)rt.show_capsule->set_text(ui_text_current(kTextShowCapsule));
  (void)rt.quit->set_text(ui_text_current(kTextQuit));
  (void)rt.offline_toggle->set_text(
      ui_text_current(offline_now(app) ? kTextGoOnline : kTextGoOffline));
  // With a cached tray state the status and tooltip are left as they are; only without one are
  // they reset to the not-connected texts.
  bool cached = neighbours.cached_tray_state && neighbours.cached_tray_state().has_value();
  if (!cached) {
    (void)rt.status->set_text(ui_text_current(kTextNotConnectedStatus));
    (void)rt.tray->set_tooltip(ui_text_current(kTextNotConnectedTooltip));
  }
}

void on_offline_state(TrayRuntime& rt, const std::string& payload) {
  auto parsed = util::parse_json(payload);
  if (parsed.is_err()) return;
  const auto& j = parsed.value();
  if (!j.is_object()) return;
  auto it = j.find("offline");
  // Payloads that fail to parse, are not objects or lack a boolean "offline" are ignored.
  if (it == j.end() || !it->is_boolean()) return;
  (void)rt.offline_toggle->set_text(ui_text_current(it->get<bool>() ? kTextGoOnline : kTextGoOffline));
}

void on_tray_state(TrayRuntime& rt, const std::string& payload) {
  auto parsed = util::parse_json(payload);
  if (parsed.is_err()) return;
  const auto& j = parsed.value();
  if (!j.is_object()) return;
  if (auto it = j.find("tooltip"); it != j.end() && it->is_string()) {
    (void)rt.tray->set_tooltip(it->get<std::string>());
  }
  if (auto it = j.find("status"); it != j.end() && it->is_string()) {
    (void)rt.status->set_text(it->get<std::string>());
  }
  // Tooltip and status are set on every event, but the icon only when the state differs from
  // last_state, compared and stored under last_state_mu; any state but "recording" or
  // "connected-idle" shows grey.
  if (auto it = j.find("state"); it != j.end() && it->is_string()) {
    std::string state = it->get<std::string>();
    std::lock_guard lock(rt.last_state_mu);
    if (state != rt.last_state) {
      const platform::Image& icon =
          state == "recording" ? rt.red : state == "connected-idle" ? rt.green : rt.grey;
      (void)rt.tray->set_icon(icon);
      rt.last_state = std::move(state);
    }
  }
}

// Set while the quit question is open, across all calls of on_tray_menu_event.
std::atomic<bool> g_quit_question_open{false};

}  // namespace

platform::Image draw_status_icon(Rgb dot) {
  platform::Image img;
  img.width = 32;
  img.height = 32;
  img.rgba.assign(32 * 32 * 4, 0);
  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 32; ++c) {
      // Each pixel averages a 3x3 grid of sample points: colour is weighted by sample alpha and
      // pixel alpha is the covered share, so 3 opaque samples of 9 give alpha 85 and the mean of
      // their colours.
      float a = 0, rs = 0, gs = 0, bs = 0;
      for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
          float x = float(c) + (float(i) + 0.5f) / 3.0f;
          float y = float(r) + (float(j) + 0.5f) / 3.0f;
          Rgba s = sample(x, y, dot);
          float w = s.a / 255.0f;
          a += w;
          rs += s.r * w;
          gs += s.g * w;
          bs += s.b * w;
        }
      }
      // A pixel with no covered sample keeps the zeroes from assign, fully transparent.
      if (a == 0.0f) continue;
      auto* px = &img.rgba[static_cast<std::size_t>((r * 32 + c) * 4)];
      px[0] = to_byte(rs / a);
      px[1] = to_byte(gs / a);
      px[2] = to_byte(bs / a);
      px[3] = to_byte(a / 9.0f * 255.0f);
    }
  }
  return img;
}

platform::ShellStatus build_tray(const platform::AppHandle& app, const Neighbours& neighbours) {
  auto rt = std::make_shared<TrayRuntime>();
  auto item = [&](const char* id, std::uint8_t text, bool enabled,
                  platform::MenuItemPtr& out) -> platform::ShellStatus {
    auto made = app->create_menu_item(id, ui_text_current(text), enabled);
    if (made.is_err()) return util::Err(std::move(made).error());
    out = std::move(made).value();
    return util::ok();
  };
  // All five items are created before any result is checked; the first error in menu order is
  // returned and no tray is made.
  for (auto status :
       {item("show_main", kTextShowMain, true, rt->show_main),
        item("show_capsule", kTextShowCapsule, true, rt->show_capsule),
        item("offline_toggle", offline_now(app) ? kTextGoOnline : kTextGoOffline, true,
             rt->offline_toggle),
        item("status", kTextNotConnectedStatus, false, rt->status),
        item("quit", kTextQuit, true, rt->quit)}) {
    if (status.is_err()) return status;
  }
  rt->grey = draw_status_icon(kDotGrey);
  rt->green = draw_status_icon(kDotGreen);
  rt->red = draw_status_icon(kDotRed);

  platform::TrayConfig config;
  config.icon = rt->grey;
  config.tooltip = ui_text_current(kTextNotConnectedTooltip);
  config.menu = {rt->show_main, rt->show_capsule, rt->offline_toggle, nullptr,
                 rt->status,    nullptr,          rt->quit};
  // Copies neighbours, so the handlers do not depend on the caller's object staying alive.
  config.on_menu = [neighbours](const platform::AppHandle& a, const std::string& id) {
    on_tray_menu_event(a, id, neighbours);
  };
  config.on_icon = [](const platform::AppHandle& a, platform::TrayIconEvent e) {
    on_tray_icon_event(a, e);
  };
  auto tray = app->create_tray(std::move(config));
  if (tray.is_err()) return util::Err(std::move(tray).error());
  rt->tray = std::move(tray).value();

  // The locale listener holds the app only weakly and does nothing once it is gone.
  std::weak_ptr<platform::App> weak = app;
  app->listen("sorvane://ui-locale-changed", [rt, weak, neighbours](const std::string&) {
    if (auto a = weak.lock()) relabel_tray(a, *rt, neighbours);
  });
  app->listen("sorvane://offline-state", [rt](const std::string& p) { on_offline_state(*rt, p); });
  app->listen("sorvane://tray-state", [rt](const std::string& p) { on_tray_state(*rt, p); });
  // The channels come up before the tray: a state they sent meanwhile reached no listener, and
  // the sender's cache would keep it from being sent again, leaving the icon grey while connected.
  if (neighbours.clear_tray_state_cache) neighbours.clear_tray_state_cache();
  return util::ok();
}

void on_tray_menu_event(const platform::AppHandle& app, const std::string& item_id,
                        const Neighbours& neighbours) {
  if (item_id == "quit") {
    // The question blocks in a nested loop; a second Quit meanwhile must not open a second box.
    if (g_quit_question_open.exchange(true)) return;
    bool yes = confirm_quit(app);
    g_quit_question_open.store(false);
    if (yes) {
      // Declared before exit so the run-event handler reports TrayQuit.
      declare_exit_path(ExitPath::TrayQuit);
      app->exit(0);
    }
  } else if (item_id == "show_main") {
    show_main(app);
  } else if (item_id == "show_capsule") {
    (void)app->emit("sorvane://tray-summon", util::Json::object());
  } else if (item_id == "offline_toggle") {
    // Flips the current value; the announcement from apply_offline relabels this item through
    // on_offline_state.
    apply_offline(app, !offline_now(app), neighbours);
  }
}

void on_tray_icon_event(const platform::AppHandle& app, platform::TrayIconEvent event) {
  if (event == platform::TrayIconEvent::DoubleClick) show_main(app);
}

bool confirm_quit(const platform::AppHandle& app) {
  // Button labels follow the current locale, as do the caption and question.
  const YesNoLabels labels = yes_no_labels(current_ui_locale());
  return app->message_box_yes_no(ui_text_current(kTextQuitCaption), ui_text_current(kTextQuitQuestion),
                                 std::string(labels.yes), std::string(labels.no));
}

}  // namespace sorvane::shell
