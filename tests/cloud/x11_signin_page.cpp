// The sign-in success page in a real browser engine: a WebKitGTK view on the X server loads the
// page from the loopback listener, the close button is pressed, and the page's inline script
// runs (the view is asked to close and the note appears), which only happens when the policy's
// hash really allows that script. As a control, the same page served with the base policy alone
// stays inert. And the sign-in and account commands in the real program, called from a page
// script in its own web view.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "cloud/signin_listener.hpp"
#include "cloud/signin_page.hpp"
#include "support/launch.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"
#include "support/x11_peers.hpp"
#include "util/json.hpp"

namespace sorvane::cloud {
namespace {

using namespace std::chrono_literals;

// Copy for the rendered pages; the tests below check for its title, "Signed in", as
// document.title.
PageCopy copy() {
  return PageCopy{"en", "Signed in", "You can close this tab.", "Sign-in failed", "Try again.",
                  "Close this tab", "Console", "You may now close this tab yourself.", "https://console.example.test"};
}

// Runs the GTK loop until `done` or the limit.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before any iteration, so a condition that already holds returns true
  // at once without touching the loop.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Non-blocking iteration of the default context: it dispatches what is pending, including
    // WebKit's signal and script callbacks, and returns at once; the sleep that follows keeps the
    // wait from spinning.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One toplevel window holding one web view; the signal handlers get `this` and set the flags
// below, so the Browser must stay in place while its window exists, and the destructor destroys
// the window.
struct Browser {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set only on WEBKIT_LOAD_FINISHED and cleared by load(), so it reports the latest load alone.
  bool loaded = false;
  // Set by the view's "close" signal, which WebKit emits when page script calls window.close(); it
  // is never cleared.
  bool close_requested = false;

  Browser() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The unary + turns each capture-free lambda into a plain function pointer, which G_CALLBACK
    // needs.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<Browser*>(self)->loaded = true;
                     }),
                     this);
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       static_cast<Browser*>(self)->close_requested = true;
                     }),
                     this);
    gtk_widget_show_all(window);
  }
  ~Browser() { gtk_widget_destroy(window); }

  bool load(const std::string& url) {
    // Cleared first so that an earlier finished load cannot satisfy the wait for this one.
    loaded = false;
    webkit_web_view_load_uri(view, url.c_str());
    // False when the load does not finish within 60 s; the callers assert on it.
    return pump_until([&] { return loaded; }, 60s);
  }

  // The script's value as text.
  std::string eval(const std::string& script) {
    // Lives on this frame; the callback fills it through `data` while pump_until runs the loop
    // below.
    struct Out {
      bool done = false;
      std::string text;
    } out;
    // Length -1 means the script is NUL-terminated; the remaining nullptrs give no world name, no
    // source URI and no cancellable.
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (v) {
            // JavaScript's string conversion gives the text, so the page's 'clicked' comes back as
            // clicked; the copy is freed with g_free.
            char* s = jsc_value_to_string(v);
            o->text = s;
            g_free(s);
            g_object_unref(v);
          } else {
            // A failed script yields "error: <message>" in place of a value, so a comparison in a
            // test fails with the reason visible.
            o->text = std::string("error: ") + (error ? error->message : "?");
            g_clear_error(&error);
          }
          o->done = true;
        },
        &out);
    // The result is not checked: if the script does not finish in time, eval returns whatever text
    // the callback has set, empty when it has not run.
    pump_until([&] { return out.done; }, 60s);
    return out.text;
  }
};

// A one-shot server that answers the first request with `answer` and closes.
std::uint16_t serve_once(std::string answer, std::future<void>& done) {
  // The server on the loopback side of the control test, which must serve a page the sign-in
  // listener would never send.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so sin_port is 0 and bind takes a free port; getsockname then reads back the
  // port that was chosen.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The thread owns both the listening socket and the answer text, and closes the two itself;
  // `done` becomes ready when it ends.
  done = std::async(std::launch::async, [fd, answer = std::move(answer)] {
    // A single accept and a single recv: the request is taken to arrive in one read, and its
    // content is not looked at.
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    ::recv(c, buf, sizeof buf, 0);
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    // Half-closing the write side marks the end of the answer, and draining until the peer closes
    // means the socket is not closed with unread data in it, which would reset the connection and
    // could discard the answer.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
    ::close(fd);
  });
  // The port in host byte order, taken from the address that getsockname filled.
  return ntohs(a.sin_port);
}

// The literal 'clicked' is the value eval returns once click() has returned, whether or not the
// page's handler then did anything.
const char* kClick = "document.getElementById('sv-close').click(); 'clicked'";
// String() turns the hidden property into "true" or "false".
const char* kNoteHidden = "String(document.getElementById('sv-closed').hidden)";

TEST(SignInPageInWebKit, TheSuccessPagesCloseScriptRunsUnderItsPolicy) {
  gtk_init(nullptr, nullptr);
  auto opened = open_loopback_listener();
  auto& l = std::get<OpenedListener>(opened);
  // Read before the listener is moved into the server task below.
  std::uint16_t port = l.port;
  SignInPages pages = render_signin_pages(copy());
  // The state is the 32-character text the URL below must carry back; the fields that follow are
  // passed as given.
  SignInExpectation e{"0123456789abcdef0123456789abcdef", wall_millis(), 900000, false};
  std::atomic<bool> cancel{false};
  // The listener moves into the server task, and `e`, `cancel` and `pages` are taken by reference,
  // so they must outlive `served`; the test waits on it before they go out of scope.
  auto served = std::async(std::launch::async, [&, listener = std::move(l.listener)]() mutable {
    return serve_signin_callback(std::move(listener), e, cancel, pages, std::chrono::milliseconds(60), 5000ms);
  });

  Browser b;
  // The callback URL carries the expected state and t=from-webkit; that t value is what the server
  // task is expected to return.
  ASSERT_TRUE(b.load("http://127.0.0.1:" + std::to_string(port) + "/cb?state=" + e.state + "&t=from-webkit"));
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
  auto out = served.get();
  // The std::string alternative holds the value of t that came back with a valid request.
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  EXPECT_EQ(std::get<std::string>(out), "from-webkit");
  EXPECT_EQ(b.eval("document.title"), "Signed in");
  // The note starts hidden; only the close script can show it.
  EXPECT_EQ(b.eval(kNoteHidden), "true");
  EXPECT_EQ(b.eval(kClick), "clicked");
  // close_requested can only be set by the view's close signal, which needs the page's inline
  // script to have run.
  EXPECT_TRUE(pump_until([&] { return b.close_requested; }, 60s)) << "window.close() never ran";
  // The condition calls eval, which runs the loop itself, so each check pumps as well as reads.
  EXPECT_TRUE(pump_until([&] { return b.eval(kNoteHidden) == "false"; }, 60s)) << "the note never appeared";
}

TEST(SignInPageInWebKit, WithoutTheHashTheScriptIsBlocked) {
  gtk_init(nullptr, nullptr);
  SignInPages pages = render_signin_pages(copy());
  std::string answer = write_http_response("200 OK", pages.ok_page);
  // The page's policy starts with kBasePolicy; what follows it is the part that admits the inline
  // script.
  std::string hash_source = page_csp(pages.ok_page).substr(kBasePolicy.size());
  // rfind with position 0 only matches at the start, so this asserts that the remainder begins
  // with the script-src hash clause.
  ASSERT_EQ(hash_source.rfind("; script-src 'sha256-", 0), 0u);
  // Removing that clause from the response text leaves the base policy alone in what is served.
  answer.erase(answer.find(hash_source), hash_source.size());
  std::future<void> done;
  // The answer is copied into the server thread, so later changes to `answer` do not reach it.
  std::uint16_t port = serve_once(answer, done);

  Browser b;
  ASSERT_TRUE(b.load("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(b.eval("document.title"), "Signed in");
  EXPECT_EQ(b.eval(kClick), "clicked");
  // Nothing signals a script that did not run, so this gives it 800 ms of pumped events first; the
  // two checks below depend on that wait.
  pump_until([] { return false; }, 800ms);
  EXPECT_FALSE(b.close_requested);
  EXPECT_EQ(b.eval(kNoteHidden), "true");
  // Joins the one-shot server's thread.
  done.wait();
}

// A page that calls the account read, begins a browser sign-in at `endpoint` and polls it until
// it settles, writing each answer to the forensic log as "[probe] <name> ok|err <JSON>".
void write_probe_pages(const std::filesystem::path& dir, const std::string& endpoint) {
  // Writes the UI folder that the program is pointed at through SORVANE_UI_DIR.
  std::filesystem::create_directories(dir);
  testing::write_all(dir / "index.html",
                     "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sorvane</title></head>"
                     "<body><script src=\"probe.js\"></script></body></html>");
  // An empty capsule page; the probe only runs where the bridge label is 'main'.
  testing::write_all(dir / "capsule.html", "<!doctype html><html><body></body></html>");
  // The same keys as PageCopy, sent as the page argument of each begin call.
  util::Json page = {{"lang", "en"},          {"ok_title", "Signed in"}, {"ok_body", "b"},
                     {"fail_title", "Failed"}, {"fail_body", "fb"},       {"ok_close", "Close"},
                     {"ok_console", "Console"}, {"ok_closed", "Closed"},  {"console_origin", ""}};
  // ENDPOINT and PAGE are declared with var after the function, so they are hoisted, and they are
  // assigned before the first await returns; the function only reads them after three awaits.
  // settle logs failures as err and goes on, the log call drops its own errors, and the poll loop
  // stops at the first phase other than waiting or exchanging or after 300 tries 100 ms apart.
  testing::write_all(dir / "probe.js", R"js(
(function () {
  const bridge = window.__SORVANE__;
  if (!bridge || bridge.label !== 'main') return;
  const log = (line) => bridge.invoke('append_forensic', {line: '[probe] ' + line}).catch(() => null);
  const settle = (name, p) => p.then((v) => { log(name + ' ok ' + JSON.stringify(v)); return v; },
                                     (e) => { log(name + ' err ' + JSON.stringify(e)); return null; });
  (async () => {
    await settle('account', bridge.invoke('cloud_account_fetch', {}));
    await settle('resend', bridge.invoke('cloud_verification_resend', {}));
    await settle('bad-begin', bridge.invoke('cloud_browser_signin_begin', {endpoint: 'http://x.test', page: PAGE}));
    await settle('begin', bridge.invoke('cloud_browser_signin_begin', {endpoint: ENDPOINT, page: PAGE}));
    for (let i = 0; i < 300; i++) {
      const p = await bridge.invoke('cloud_browser_signin_poll', {});
      if (p.phase !== 'waiting' && p.phase !== 'exchanging') { log('settled ' + JSON.stringify(p)); break; }
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
})();
)js" + std::string("\nvar ENDPOINT = ") + util::Json(endpoint).dump() + ", PAGE = " + page.dump() + ";\n");
}

std::string probe_answer(const std::vector<std::string>& log, const std::string& name) {
  // The trailing space keeps a name from matching a longer name that starts with it.
  std::string prefix = "[probe] " + name + " ";
  for (const auto& entry : log) {
    auto at = entry.find(prefix);
    // The first entry that contains the prefix wins, and the answer is the text after it.
    if (at != std::string::npos) return entry.substr(at + prefix.size());
  }
  // A fixed marker in place of an empty string, so that a missing probe shows up plainly in a
  // failed comparison.
  return "<none>";
}

// The service runs with a certificate from the test's own authority, which the program does not
// trust, so an exchange with it must fail.
TEST(SignInInTheProgram, APageBeginsASignInAndTheExchangeRefusesAnUntrustedService) {
  testing::TempDir dir;
  testing::LaunchEnv env(dir.path());
  auto certs = testing::make_test_certificates(dir.path(), "IP:127.0.0.1");
  testing::NodePeer fx{"cloud-server.js",
                       {"--cert", certs.server_cert.string(), "--key", certs.server_key.string(), "--nodes", "0"}};
  std::string endpoint = "https://127.0.0.1:" + std::to_string(fx.port());
  write_probe_pages(dir / "pages", endpoint);
  // DISPLAY and the session bus address are passed on only when they are set, so the program can
  // open its window on the test's display.
  std::map<std::string, std::string> vars;
  for (const char* k : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(k)) vars[k] = v;
  }
  vars["SORVANE_UI_DIR"] = (dir / "pages").string();
  testing::Launched p(env, dir / "log.txt", vars);
  // Each probe awaits the one before it, so once begin is logged the account, resend and bad-begin
  // answers have already come back.
  ASSERT_TRUE(p.wait_for_log("[probe] begin ", 60s)) << p.stderr_text();
  auto log = p.log_entries();
  EXPECT_EQ(probe_answer(log, "account"),
            R"(ok {"outcome":"no_endpoint","fetched_at":null,"detail":null,"me":null,"summary":null})");
  EXPECT_EQ(probe_answer(log, "resend"), R"(ok {"outcome":"no_endpoint","retry_after_ms":null})");
  EXPECT_EQ(probe_answer(log, "bad-begin"), R"(err "BAD_ENDPOINT")");
  // begin must succeed; its JSON carries the port the listener took and the state the callback
  // must return.
  std::string begun = probe_answer(log, "begin");
  ASSERT_EQ(begun.rfind("ok ", 0), 0u) << begun;
  // substr(3) drops the "ok " in front of the JSON.
  auto start = util::Json::parse(begun.substr(3));
  std::uint16_t port = start["port"].get<std::uint16_t>();
  // The program's own log line confirms that the listener is on loopback at that same port.
  EXPECT_TRUE(p.wait_for_log("[cloud] browser sign-in: listening on 127.0.0.1:" + std::to_string(port), 60s));

  // The browser's return: the success page; the exchange then meets a certificate the program
  // does not trust, so no nonce reaches the service and nothing is stored.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A raw HTTP request plays the browser's return to the listener, with the state from begin and
  // t=n1.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /cb?state=" + start["state"].get<std::string>() + "&t=n1 HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  // Reads until the listener closes the connection, so `answer` holds the whole response.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // The browser still gets the status line of a success page, although the exchange that follows
  // fails.
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  ASSERT_TRUE(p.wait_for_log("[probe] settled ", 60s));
  // The page's poll settles on failed with the reason UNREACHABLE.
  EXPECT_EQ(probe_answer(p.log_entries(), "settled"), R"({"phase":"failed","cloud":null,"reason":"UNREACHABLE"})");
  EXPECT_TRUE(p.wait_for_log("[cloud] browser sign-in: exchange failed (UNREACHABLE)", 60s));
  // The service recorded no request on the exchange path, so the untrusted certificate stopped it
  // before any request.
  EXPECT_EQ(fx.count([](const util::Json& j) { return j.value("path", "") == "/api/auth/qr-exchange"; }), 0u);
  // No cloud file was written under the launched program's home.
  EXPECT_FALSE(std::filesystem::exists(env.home / ".local/share/Sorvane/cloud.bin"));
  // After SIGTERM the program must exit with code 0 within 60 s.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(60s), 0);
}

}  // namespace
}  // namespace sorvane::cloud
