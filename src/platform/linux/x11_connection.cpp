// X connections with per-connection error records (see x11_connection.hpp).
#include "platform/linux/x11_connection.hpp"

#include "platform/linux/x_errors.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

namespace sorvane::platform::linux_backend {
namespace {

struct ConnState {
  std::vector<XErrorRecord> errors;
  bool dead = false;
};

// Errors kept per connection between two traps; older ones are dropped first.
constexpr std::size_t kMaxKeptErrors = 256;

struct Registry {
  std::mutex mu;
  std::unordered_map<Display*, ConnState> conns;
  XErrorHandler previous = nullptr;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until exit: Xlib may call the handler late
  return *r;
}

int record_error(Display* dpy, XErrorEvent* ev) {
  XErrorHandler chain = nullptr;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.conns.find(dpy);
    if (it != r.conns.end()) {
      auto& errors = it->second.errors;
      if (errors.size() >= kMaxKeptErrors) {
        errors.erase(errors.begin());
      }
      errors.push_back(XErrorRecord{ev->serial, ev->resourceid, ev->error_code, ev->request_code,
                                    ev->minor_code});
      return 0;
    }
    chain = r.previous;
  }
  // Not one of ours: the toolkit's handler (GTK's) decides, as it would without us.
  return chain != nullptr ? chain(dpy, ev) : 0;
}

void mark_dead(Display* dpy, void*) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.conns.find(dpy);
  if (it != r.conns.end()) {
    it->second.dead = true;
  }
}

// Puts our handler in front. Called at every open and trap, because a toolkit initialised after
// us installs its own handler without chaining to ours.
void ensure_handler() {
  XErrorHandler before = XSetErrorHandler(record_error);
  if (before != record_error) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.previous = before;
  }
}

}  // namespace

// Raw displays opened elsewhere in the backend (the clipboard thread) share the same registry, so
// there is one process-wide handler and it is put back in front after a toolkit replaced it.
void watch_x_errors(Display* display) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.conns[display] = ConnState{};
  }
  ensure_handler();
  XSetIOErrorExitHandler(display, mark_dead, nullptr);
}

void unwatch_x_errors(Display* display) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.conns.erase(display);
}

unsigned char take_x_error(Display* display) {
  ensure_handler();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.conns.find(display);
  if (it == r.conns.end() || it->second.errors.empty()) return 0;
  unsigned char code = it->second.errors.front().error_code;
  it->second.errors.clear();
  return code;
}

util::Result<std::unique_ptr<XConnection>, std::string> XConnection::open() {
  static std::once_flag threads_once;
  std::call_once(threads_once, [] { XInitThreads(); });
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return util::Err(std::string("no X display (DISPLAY is not set)"));
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    return util::Err(fmt::format("cannot open X display {}", name));
  }
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.conns[dpy] = ConnState{};
  }
  ensure_handler();
  XSetIOErrorExitHandler(dpy, mark_dead, nullptr);
  return util::Ok(std::unique_ptr<XConnection>(new XConnection(dpy)));
}

XConnection::XConnection(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {}

XConnection::~XConnection() {
  XCloseDisplay(dpy_);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.conns.erase(dpy_);
}

bool XConnection::dead() const {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.conns.find(dpy_);
  return it == r.conns.end() || it->second.dead;
}

Atom XConnection::atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) {
    return it->second;
  }
  Atom a = XInternAtom(dpy_, name, False);
  if (a != None) {
    atoms_.emplace(name, a);
  }
  return a;
}

XConnection::Trap::Trap(XConnection& c) : c_(c), first_serial_(NextRequest(c.display())) {
  ensure_handler();
}

std::vector<XErrorRecord> XConnection::Trap::finish() {
  XSync(c_.display(), False);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.conns.find(c_.display());
  std::vector<XErrorRecord> mine;
  if (it == r.conns.end()) {
    return mine;
  }
  // Traps nest: an inner trap takes only the errors of its own requests, and leaves the earlier
  // ones to the trap around it. Errors of requests made outside any trap stay until the cap.
  auto& errors = it->second.errors;
  for (const auto& e : errors) {
    if (e.serial >= first_serial_) {
      mine.push_back(e);
    }
  }
  std::erase_if(errors, [this](const XErrorRecord& e) { return e.serial >= first_serial_; });
  if (it->second.dead && mine.empty()) {
    mine.push_back(XErrorRecord{});  // error code 0: the connection itself failed
  }
  return mine;
}

std::string XConnection::describe(const XErrorRecord& e) {
  if (e.error_code == 0) {
    return "X connection lost";
  }
  char name[96] = {0};
  XGetErrorText(dpy_, e.error_code, name, sizeof name);
  std::string request;
  if (e.request_code < 128) {
    char req[96] = {0};
    std::string number = std::to_string(e.request_code);
    XGetErrorDatabaseText(dpy_, "XRequest", number.c_str(), number.c_str(), req, sizeof req);
    request = req;
  } else {
    request = fmt::format("request {}.{}", e.request_code, e.minor_code);
  }
  return fmt::format("X error {} ({}) on 0x{:x}", name, request, e.resource);
}

std::string XConnection::describe_first(const std::vector<XErrorRecord>& errors) {
  if (errors.empty()) {
    return dead() ? "X connection lost" : "no X error";
  }
  return describe(errors.front());
}

}  // namespace sorvane::platform::linux_backend
