// One X connection of the Linux backend, with X errors recorded per connection instead of ending
// the process. Xlib reports errors through one process-wide handler; ours files each error under
// the connection it came from, and hands errors of connections that are not ours (GTK's) to the
// handler that was installed before. A broken connection (the server went away) is marked dead
// instead of exiting.
//
// Internal to src/platform/linux (it includes Xlib). A connection is used by one thread at a time:
// each engine keeps its own and guards it with its own mutex.
#pragma once

// Project headers first: Xlib defines macros (Status, None, Bool) that clash with their names.
#include "util/result.hpp"

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sorvane::platform::linux_backend {

struct XErrorRecord {
  unsigned long serial = 0;
  unsigned long resource = 0;
  unsigned char error_code = 0;
  unsigned char request_code = 0;
  unsigned char minor_code = 0;
};

class XConnection {
 public:
  // Opens the display named by DISPLAY. The error says why it could not be opened.
  static util::Result<std::unique_ptr<XConnection>, std::string> open();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return dpy_; }
  Window root() const { return root_; }
  // True once the connection broke; every later request fails.
  bool dead() const;

  // The atom of a name, interned once per connection.
  Atom atom(const char* name);

  // Errors raised by the requests issued between a Trap's construction and finish(). finish()
  // waits for the server to have handled every request (XSync). Traps nest: an inner one takes
  // the errors of its own requests only.
  class Trap {
   public:
    explicit Trap(XConnection& c);
    std::vector<XErrorRecord> finish();

   private:
    XConnection& c_;
    unsigned long first_serial_;
  };

  // "BadWindow (X_GetProperty) on 0x1a00004", or "X connection lost".
  std::string describe(const XErrorRecord& e);
  // The error text of the first record, or of a dead connection.
  std::string describe_first(const std::vector<XErrorRecord>& errors);

 private:
  explicit XConnection(Display* dpy);
  Display* dpy_ = nullptr;
  Window root_ = 0;
  std::unordered_map<std::string, Atom> atoms_;
};

}  // namespace sorvane::platform::linux_backend
