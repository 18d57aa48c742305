// A clipboard peer for the x11 tests, independent of the program's own clipboard code.
//   sorvane_clip_peer own TARGET FILE [TARGET FILE ...]
//     owns CLIPBOARD and serves each TARGET with the bytes of FILE (type = the target), prints
//     "owned" once it owns it and "lost" when another client takes it, then exits.
//   sorvane_clip_peer manager
//     owns CLIPBOARD_MANAGER; on a SAVE_TARGETS request it fetches every listed target from the
//     CLIPBOARD owner, prints "saved TARGET HEX" for each, confirms and exits.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

Display* d;
Window win;

Atom atom(const char* name) { return XInternAtom(d, name, False); }

Time server_time() {
  Atom p = atom("PEER_TIME");
  XChangeProperty(d, win, p, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == PropertyNotify && ev.xproperty.atom == p) return ev.xproperty.time;
  }
}

void reply(const XSelectionRequestEvent& r, Atom property) {
  XSelectionEvent n{};
  n.type = SelectionNotify;
  n.requestor = r.requestor;
  n.selection = r.selection;
  n.target = r.target;
  n.time = r.time;
  n.property = property;
  XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
  XFlush(d);
}

int own(int argc, char** argv) {
  std::map<Atom, std::string> data;
  std::vector<Atom> order;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::ifstream in(argv[i + 1], std::ios::binary);
    Atom t = atom(argv[i]);
    data[t] = std::string(std::istreambuf_iterator<char>(in), {});
    order.push_back(t);
  }
  Atom clipboard = atom("CLIPBOARD");
  Atom targets = atom("TARGETS");
  Time t = server_time();
  XSetSelectionOwner(d, clipboard, win, t);
  if (XGetSelectionOwner(d, clipboard) != win) return 2;
  std::printf("owned\n");
  std::fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == SelectionClear) {
      std::printf("lost\n");
      std::fflush(stdout);
      return 0;
    }
    if (ev.type != SelectionRequest) continue;
    const auto& r = ev.xselectionrequest;
    Atom property = r.property == None ? r.target : r.property;
    if (r.target == targets) {
      std::vector<long> list{static_cast<long>(targets)};
      for (Atom a : order) list.push_back(static_cast<long>(a));
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply(r, property);
    } else if (auto it = data.find(r.target); it != data.end()) {
      XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->second.data()),
                      static_cast<int>(it->second.size()));
      reply(r, property);
    } else {
      reply(r, None);
    }
  }
}

std::string fetch(Atom target, Time t) {
  Atom p = atom("PEER_DATA");
  XConvertSelection(d, atom("CLIPBOARD"), target, p, win, t);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != SelectionNotify || ev.xselection.target != target) continue;
    if (ev.xselection.property == None) return "-";
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* bytes = nullptr;
    XGetWindowProperty(d, win, p, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after,
                       &bytes);
    std::string hex;
    char buf[3];
    for (unsigned long i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
      hex += buf;
    }
    if (bytes != nullptr) XFree(bytes);
    return hex;
  }
}

int manager() {
  Atom mgr = atom("CLIPBOARD_MANAGER");
  Atom save = atom("SAVE_TARGETS");
  XSetSelectionOwner(d, mgr, win, server_time());
  if (XGetSelectionOwner(d, mgr) != win) return 2;
  std::printf("managing\n");
  std::fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != SelectionRequest) continue;
    XSelectionRequestEvent r = ev.xselectionrequest;
    if (r.target != save) {
      reply(r, None);
      continue;
    }
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* raw = nullptr;
    XGetWindowProperty(d, r.requestor, r.property, 0, 4096, False, XA_ATOM, &type, &format, &n,
                       &after, &raw);
    std::vector<Atom> list;
    for (unsigned long i = 0; i < n; ++i) list.push_back(reinterpret_cast<long*>(raw)[i]);
    if (raw != nullptr) XFree(raw);
    Time t = server_time();
    for (Atom target : list) {
      char* name = XGetAtomName(d, target);
      std::printf("saved %s %s\n", name, fetch(target, t).c_str());
      XFree(name);
    }
    std::fflush(stdout);
    XChangeProperty(d, r.requestor, r.property, atom("NULL"), 32, PropModeReplace, nullptr, 0);
    reply(r, r.property);
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  win = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                      CWEventMask, &attrs);
  if (std::strcmp(argv[1], "own") == 0) return own(argc, argv);
  if (std::strcmp(argv[1], "manager") == 0) return manager();
  return 1;
}
