// Typing throughput and correctness under a real X server: the X11 keyboard facet types a text
// into the GTK target app's text view as keystroke typing does (one batch for the line), and
// `xdotool type` types the same text in the same run as the reference. For each text and method
// it prints the characters per second until the last character arrived, and whether the text
// arrived exactly (no character lost, changed or out of order). Last, the clipboard route pastes
// a CJK text into the app's GTK entry: the time from the offer to the text's landing there.
// Run it inside a private X session: bench/typing-x11.sh (not part of the test run).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "inject/clipboard_paste.hpp"
#include "inject/outcome.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/x11_peers.hpp"
#include "util/text.hpp"

namespace {

using namespace std::chrono_literals;
using sorvane::testing::ChildProcess;
using sorvane::testing::TargetApp;
using sorvane::testing::wait_until;
using Clock = std::chrono::steady_clock;

std::string ascii_text(std::size_t n) {
  const std::string base =
      "The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS! "
      "0123456789 (a+b)*c = {x|y} [~] @#$%^&_ <> ?/ ";
  std::string out;
  while (out.size() < n) {
    out += base;
  }
  out.resize(n);
  return out;
}

// Latin words with accents and CJK text of many distinct characters, mixed.
std::string mixed_cjk_text(std::size_t n_chars) {
  const std::string parts[] = {
      "\xe4\xbb\x8a\xe5\xa4\xa9\xe5\xa4\xa9\xe6\xb0\x94\xe5\xbe\x88\xe5\xa5\xbd",
      "caf\xc3\xa9 ",
      "\xe6\x88\x91\xe4\xbb\xac\xe5\x8e\xbb\xe5\x85\xac\xe5\x9b\xad\xe6\x95\xa3\xe6\xad\xa5",
      "ok ",
      "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c",
      "na\xc3\xafve ",
      "\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xaf\xe9\x9b\xa8\xe3\x81\xa7\xe3\x81\x99",
      "\xe2\x9c\x93 ",
      "\xec\x95\x88\xeb\x85\x95\xed\x95\x98\xec\x84\xb8\xec\x9a\x94",
      " d\xc3\xa9j\xc3\xa0 vu ",
      "\xe8\xbf\x99\xe6\x98\xaf\xe4\xb8\x80\xe4\xb8\xaa\xe6\xb5\x8b\xe8\xaf\x95",
      "\xf0\x9f\x98\x80 "};
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; count < n_chars; ++i) {
    const std::string& p = parts[i % std::size(parts)];
    out += p;
    count += sorvane::util::count_scalars(p);
  }
  return sorvane::util::take_scalars(out, n_chars);
}

std::u16string utf16(const std::string& text) {
  std::u16string units;
  for (char32_t cp : sorvane::util::decode_utf8(text)) {
    if (cp >= 0x10000) {
      units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(cp);
    }
  }
  return units;
}

struct Measure {
  double seconds = 0;
  bool exact = false;
  std::size_t received = 0;  // characters in the view at the end
};

// Waits until the view holds `expected`, or until it has not changed for two seconds; the time is
// that of the last change seen.
Measure wait_for_text(TargetApp& app, const std::string& expected, Clock::time_point t0,
                      bool entry = false) {
  auto read = [&] { return entry ? app.entry_text() : app.view_text(); };
  std::string last = read();
  auto last_change = Clock::now();
  for (;;) {
    std::string now = read();
    if (now != last) {
      last = now;
      last_change = Clock::now();
    }
    if (now == expected || Clock::now() - last_change > 2s) {
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  Measure m;
  m.seconds = std::chrono::duration<double>(last_change - t0).count();
  m.exact = last == expected;
  m.received = sorvane::util::count_scalars(last);
  return m;
}

void reset(TargetApp& app, sorvane::platform::Windows& windows) {
  app.command("clear");
  wait_until([&] { return app.view_text().empty(); }, 5s);
  if (windows.activate(app.window()).is_err()) {
    std::fprintf(stderr, "the target app could not be activated\n");
  }
}

void print_row(const std::string& text_name, const std::string& method, std::size_t chars,
               const Measure& m) {
  std::printf("%-14s %-30s %6zu %9.3f %10.0f %-5s %s\n", text_name.c_str(), method.c_str(), chars,
              m.seconds, m.seconds > 0 ? static_cast<double>(chars) / m.seconds : 0.0,
              m.exact ? "yes" : "NO",
              m.exact ? "" : fmt::format("({} characters arrived)", m.received).c_str());
}

}  // namespace

int main() {
  auto windows = sorvane::platform::linux_backend::make_x11_windows();
  auto keyboard = sorvane::platform::linux_backend::make_x11_keyboard();
  if (windows.is_err() || keyboard.is_err()) {
    std::fprintf(stderr, "no X display: run bench/typing-x11.sh\n");
    return 1;
  }
  TargetApp app("Sorvane typing bench");

  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {{"ascii-2000", ascii_text(2000)}, {"mixed-cjk-400", mixed_cjk_text(400)}};

  std::printf("%-14s %-30s %6s %9s %10s %-5s\n", "text", "method", "chars", "seconds", "chars/s",
              "exact");
  for (const Case& c : cases) {
    std::size_t chars = sorvane::util::count_scalars(c.text);

    // The keyboard facet, one batch for the line, as keystroke typing sends it.
    reset(app, *windows.value());
    auto events = sorvane::inject::unicode_key_events(utf16(c.text));
    auto t0 = Clock::now();
    auto sent = keyboard.value()->send(events);
    if (sent.error || sent.accepted != events.size()) {
      std::fprintf(stderr, "the keyboard accepted %zu of %zu events\n", sent.accepted,
                   events.size());
    }
    print_row(c.name, "sorvane XTest", chars, wait_for_text(app, c.text, t0));

    // The reference: xdotool type, at its default pace and at full speed.
    for (const char* delay : {"12", "0"}) {
      reset(app, *windows.value());
      auto x0 = Clock::now();
      {
        ChildProcess xdotool({"xdotool", "type", "--delay", delay, "--", c.text}, false);
        xdotool.wait_exit(600s);
      }
      print_row(c.name, fmt::format("xdotool type --delay {}", delay), chars,
                wait_for_text(app, c.text, x0));
    }
  }

  // The clipboard route: a CJK text offered and pasted into the GTK entry (Ctrl+V by XTest).
  {
    sorvane::platform::Desktop desktop = sorvane::platform::linux_backend::make_x11_desktop();
    const std::string text = mixed_cjk_text(2000);
    app.command("clear");
    wait_until([&] { return app.entry_text().empty(); }, 5s);
    app.command("focus entry");
    if (windows.value()->activate(app.window()).is_err()) {
      std::fprintf(stderr, "the target app could not be activated\n");
    }
    auto t0 = Clock::now();
    std::thread paste([&] {
      auto landed = sorvane::inject::paste_text_via_clipboard(
          sorvane::inject::system_clipboard_ops(desktop), text);
      if (!landed) {
        std::fprintf(stderr, "the paste failed: %s\n", landed.error().display().c_str());
      }
    });
    Measure m = wait_for_text(app, text, t0, true);
    paste.join();
    print_row("mixed-cjk-2000", "sorvane clipboard (to landing)",
              sorvane::util::count_scalars(text), m);
  }
  return 0;
}
