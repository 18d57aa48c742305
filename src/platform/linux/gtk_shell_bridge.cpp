// The page bridge: the script put into every page, reading a page's message, the reply to it
// (PageReply, which any thread may answer; the answer is delivered on the main thread), the
// commands the bridge handles itself, and the scheme handler that serves the pages. The GTK and
// WebKit handlers here run on the main thread.
#include "platform/linux/gtk_shell_impl.hpp"

#include <set>
#include <unordered_map>

namespace sorvane::platform::linux_backend {

// The page side of the bridge, put into every page before its own scripts run. It offers
// invoke / emit / listen and the dispatch that evaluated events call.
std::string bridge_script(const std::string& label) {
  // Answers and events arrive as JSON text that the page parses: nothing the core sends is ever
  // evaluated as script.
  static constexpr char kBody[] = R"JS(
  if (window.__SORVANE__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.sorvane) return;
  const handler = window.webkit.messageHandlers.sorvane;
  const listeners = new Map();
  async function call(message) {
    const text = await handler.postMessage(JSON.stringify(message));
    let answer = null;
    try { answer = typeof text === 'string' ? JSON.parse(text) : null; } catch (e) { answer = null; }
    if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
    throw (answer && typeof answer.error === 'string') ? answer.error : 'malformed bridge answer';
  }
  const bridge = {
    label,
    invoke(command, args) {
      return call({cmd: String(command), args: args === undefined ? {} : args});
    },
    emit(event, payload) {
      return call({cmd: 'plugin:event|emit',
                   args: {event: String(event), payload: payload === undefined ? null : payload}});
    },
    listen(event, callback) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (e) => callback(e);
      listeners.get(name).add(entry);
      return () => { const set = listeners.get(name); if (set) set.delete(entry); };
    },
    __dispatch(text) {
      let message;
      try { message = JSON.parse(text); } catch (e) { return; }
      if (!message || typeof message.event !== 'string') return;
      const set = listeners.get(message.event);
      if (!set) return;
      for (const entry of [...set]) {
        try { entry({event: message.event, payload: message.payload}); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__SORVANE__',
                        {value: Object.freeze(bridge), writable: false, configurable: false});
)JS";
  // The label goes in as a JSON literal, so any quote or backslash in it stays text; the IIFE
  // wrapper lets the body's early `return` skip pages that already hold the bridge or have no
  // `sorvane` message handler.
  return "(function(){const label=" + dump_json(Json(label)) + ";" + kBody + "})();";
}

namespace {

// Gives the value of one hexadecimal digit in either case, and -1 for any other character so the
// caller can refuse the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each "%XY" into the byte 0xXY and copies every other character unchanged; "a%20b" gives "a
// b". A '%' with fewer than two characters after it ("%4") or with a non-hex digit ("%zz") makes
// the whole address unusable.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure helpers

bool is_app_uri(const std::string& uri) { return util::starts_with(uri, kAppPrefix); }

std::optional<fs::path> resolve_page_path(const fs::path& pages_dir, const std::string& uri) {
  if (!is_app_uri(uri)) return std::nullopt;
  std::string_view rest(uri);
  rest.remove_prefix(sizeof(kAppPrefix) - 1);
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the file
  // name instead of ending it.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto decoded = percent_decode(rest);
  if (!decoded) return std::nullopt;
  fs::path out = pages_dir;
  bool any = false;
  // Segments are checked after decoding, so "%2E%2E" is refused just like a literal "..". Empty
  // and "." segments are dropped, which turns "//a/./b" into "a/b".
  for (const auto& segment : util::split(*decoded, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find('\\') != std::string::npos ||
        segment.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    out /= segment;
    any = true;
  }
  if (!any) out /= "index.html";
  return out;
}

// The lookup is by the lowered extension only, so "APP.JS" is text/javascript, while "x.tar.gz"
// (extension ".gz") and a name with no extension get application/octet-stream.
std::string mime_type_for(const fs::path& file) {
  static const std::unordered_map<std::string, std::string> kTypes = {
      {".html", "text/html"},  {".htm", "text/html"},
      {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},    {".json", "application/json"},
      {".map", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".webp", "image/webp"},                {".ico", "image/x-icon"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                   {".otf", "font/otf"},
      {".wasm", "application/wasm"},          {".txt", "text/plain"},
  };
  auto it = kTypes.find(util::ascii_lower(file.extension().string()));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string page_event_message(const std::string& event, const Json& payload) {
  return dump_json(Json{{"event", event}, {"payload", payload}});
}

// The success value is spliced in as text, not re-encoded, which keeps a record's key order:
// "[1,2]" becomes {"ok":true,"value":[1,2]}. The error text, by contrast, is quoted as a JSON
// string.
std::string page_answer_text(bool ok, const std::string& json_or_error) {
  if (ok) return "{\"ok\":true,\"value\":" + json_or_error + "}";
  return dump_json(Json{{"ok", false}, {"error", json_or_error}});
}

namespace {

// The deepest nesting of arrays and objects in JSON text (strings skipped); stops counting past
// `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  // A bracket inside a string does not count: for {"a":[1,"]"]} the depth reaches 2. A stray
  // closer at depth 0 is ignored instead of going negative.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

// Both limits are checked on the raw text before any parsing, so an oversized or overly deep
// message costs one linear scan and is never turned into a Json tree.
util::Result<BridgeMessage, std::string> parse_bridge_message(std::string_view raw) {
  if (raw.size() > kMaxBridgeMessageBytes) return util::Err(std::string("bridge message too large"));
  if (nesting_depth(raw, kMaxBridgeMessageDepth) > kMaxBridgeMessageDepth) {
    return util::Err(std::string("bridge message nested too deeply"));
  }
  // Containers open while parsing; the third level is an argument's own object.
  struct Open {
    bool object = false;
    std::string key;  // the latest key of an object
    std::set<std::string> keys;
  };
  // This is the stack of containers the parse has opened so far. Index 0 is the message object,
  // index 1 is "args", and index 2 is the object of one argument.
  std::vector<Open> open;
  RepeatedFields repeated;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed_value) {
    switch (event) {
      case Json::parse_event_t::object_start: open.push_back({true, {}, {}}); break;
      case Json::parse_event_t::array_start: open.push_back({false, {}, {}}); break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (open.empty() || !open.back().object) break;
        const auto& key = parsed_value.get_ref<const std::string&>();
        Open& here = open.back();
        here.key = key;
        // A repeat is recorded only when a key comes back inside an argument's own object, filed
        // under that argument's name. For {"cmd":"x","args":{"opt":{"k":1,"k":2}}} the result is
        // repeated["opt"] = ["k"]. A repeated key at any other level is not recorded.
        if (!here.keys.insert(key).second && open.size() == 3 && open[0].key == "args" && open[1].object) {
          repeated[open[1].key].push_back(key);
        }
        break;
      }
      default: break;
    }
    return true;
  };
  // Without exceptions, a parse failure comes back as a discarded value. The callback returns true
  // every time, so it never prunes anything.
  Json parsed_json = Json::parse(raw.begin(), raw.end(), watch, /*allow_exceptions=*/false);
  if (parsed_json.is_discarded() || !parsed_json.is_object()) return util::Err(std::string("malformed bridge message"));
  Json& message = parsed_json;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return util::Err(std::string("malformed bridge message"));
  BridgeMessage out;
  out.cmd = cmd->get<std::string>();
  auto args = message.find("args");
  // When "args" is missing, the command gets an empty object. Any other value, an array or a
  // number included, is passed on as it is.
  out.args = args == message.end() ? Json::object() : std::move(*args);
  // Repeated fields are only kept when args is an object, because they are keyed by argument name.
  if (out.args.is_object()) out.repeated_fields = std::move(repeated);
  return util::Ok(std::move(out));
}

// The search order is: SORVANE_UI_DIR if it is set and not empty, then <exe>/ui, then
// <exe>/ui/dist (each only if it holds index.html), then the source tree's ui/dist. The last
// fallback is <exe>/ui, even when that folder has no index.html.
fs::path default_pages_dir() {
  if (const char* env = std::getenv("SORVANE_UI_DIR"); env && *env) return env;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const auto& candidate : {exe.parent_path() / "ui", exe.parent_path() / "ui" / "dist"}) {
      if (fs::is_regular_file(candidate / "index.html", ec)) return candidate;
    }
  }
#ifdef SORVANE_SOURCE_TREE
  fs::path tree(SORVANE_SOURCE_TREE);
  if (fs::is_regular_file(tree / "ui" / "dist" / "index.html", ec)) return tree / "ui" / "dist";
  return exe.parent_path() / "ui";
#else
  return exe.parent_path() / "ui";
#endif
}

// ---------------------------------------------------------------------------------------------
// Replies

struct PageReply::State {
  // Shared by every copy of one PageReply. The atomic flag is what makes the first answer win when
  // several threads answer at once.
  std::atomic<bool> answered{false};
  WebKitScriptMessageReply* reply = nullptr;  // owned ref, released on the main thread
  JSCContext* context = nullptr;              // owned ref
  std::shared_ptr<MainQueue> queue;

  void send(std::string text) {
    // The flag is set before delivery starts, so answered() turns true at once, even while the
    // answer is still queued for the main thread.
    if (answered.exchange(true)) return;
    auto deliver = [this, text = std::move(text)]() {
      // JSON text holds no raw NUL: control characters are always escaped.
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    };
    // WebKit objects are only touched on the main thread. From any other thread the delivery goes
    // through the job queue.
    if (std::this_thread::get_id() == queue->main_thread) {
      deliver();
    } else {
      // The state must outlive the queued job; the job holds the last reference when needed.
      post_job(queue, [self = self_ref.lock(), deliver]() { (void)self; deliver(); });
    }
  }
  // This is a weak reference to this very State, set by make_reply. A queued job can then hold the
  // State alive without the State owning itself.
  std::weak_ptr<State> self_ref;

  // The last reference may drop on any thread, so the WebKit and JSC references are released on
  // the main thread. The release lambda captures the raw pointers, not `this`, because `this` is
  // gone by the time a posted job runs.
  ~State() {
    auto* r = reply;
    auto* c = context;
    auto release = [r, c]() {
      if (r) webkit_script_message_reply_unref(r);
      if (c) g_object_unref(c);
    };
    if (std::this_thread::get_id() == queue->main_thread) {
      release();
    } else {
      post_job(queue, release);
    }
  }
};

// The value is serialised here, on the caller's thread, so only finished text crosses over to the
// main thread.
void PageReply::resolve(Json value) const { state_->send(page_answer_text(true, dump_json(value))); }
void PageReply::resolve_json(const std::string& json_text) const {
  state_->send(page_answer_text(true, json_text));
}
void PageReply::reject(std::string error_text) const { state_->send(page_answer_text(false, error_text)); }
bool PageReply::answered() const { return state_->answered.load(); }

// Takes its own references to the WebKit reply and to the JS context of the message, so the answer
// can still be given after the signal handler has returned.
PageReply make_reply(GtkShell::Impl* impl, JSCValue* value, WebKitScriptMessageReply* raw) {
  auto state = std::make_shared<PageReply::State>();
  state->reply = webkit_script_message_reply_ref(raw);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  state->queue = impl->queue;
  state->self_ref = state;
  return PageReply(state);
}

// Returning TRUE tells WebKit the message is handled and that its reply will come later through
// the reference kept in PageReply.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->impl->handle_message(*w, value, reply);
  return TRUE;
}

// Serves every request for the scheme from the pages folder. A refused address fails as permission
// denied, a missing file as not found, and a read error as failed.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto fail = [&](GIOErrorEnum code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  auto path = resolve_page_path(impl->config.pages_dir, uri ? uri : "");
  if (!path) return fail(G_IO_ERROR_PERMISSION_DENIED, "refused");
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return fail(G_IO_ERROR_NOT_FOUND, "not found");
  auto bytes = util::read_file(*path);
  if (bytes.is_err()) return fail(G_IO_ERROR_FAILED, "unreadable");
  const std::string& data_text = bytes.value();
  // g_bytes_new copies the file's bytes, so the local string can go away when this handler
  // returns.
  GBytes* gbytes = g_bytes_new(data_text.data(), data_text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(data_text.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime_type_for(*path).c_str());
  // With headers of our own WebKit takes the type from them, not from the response's field.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime_type_for(*path).c_str());
  if (!impl->config.csp.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", impl->config.csp.c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds the response and the response holds the stream, so dropping our own
  // references here does not end the transfer.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// The reply is created first, so every way out of this method answers the page exactly once.
void GtkShell::Impl::handle_message(WindowRec& w, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  PageReply reply = make_reply(this, value, raw_reply);
  // The address is checked on every message: a page that is not ours never reaches a command.
  const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
  // The view's address is checked again on every message, not just at navigation, so a view that
  // has moved to any other address gets a refusal before its message is even parsed.
  if (!uri || !is_app_uri(uri)) {
    forensic::forensic_tagged("window",
                              fmt::format("'{}': refused a bridge message from a foreign page", w.decl.label));
    reply.reject("refused: not an app page");
    return;
  }
  if (!jsc_value_is_string(value)) {
    reply.reject("malformed bridge message");
    return;
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  auto parsed = parse_bridge_message(std::string_view(data ? data : "", data ? size : 0));
  if (bytes) g_bytes_unref(bytes);
  if (parsed.is_err()) {
    reply.reject(parsed.error());
    return;
  }
  std::string command = std::move(parsed.value().cmd);
  Json args = std::move(parsed.value().args);
  // Commands starting with "plugin:" never reach on_command; handle_plugin either answers them or
  // rejects them as not found.
  if (util::starts_with(command, "plugin:")) {
    handle_plugin(w, command, args, reply);
    return;
  }
  if (!callbacks.on_command) {
    reply.reject(fmt::format("Command {} not found", command));
    return;
  }
  std::string label = w.decl.label;
  // A panic inside the callback is caught here. The rejection that follows does nothing if the
  // callback had already answered, because the first answer wins.
  bool ok = util::run_catching_panic(
      [&] { callbacks.on_command(label, command, args, parsed.value().repeated_fields, reply); });
  if (!ok) reply.reject(fmt::format("command {} panicked", command));
}

// Runs the bridge's own commands on the main thread against the calling window. Each recognised
// operation resolves with null, except is_maximized, which resolves with a bool.
void GtkShell::Impl::handle_plugin(WindowRec& w, const std::string& command, const Json& args,
                                   const PageReply& reply) {
  if (command == "plugin:event|emit") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      reply.reject("plugin:event|emit needs an event name");
      return;
    }
    std::string event = args["event"].get<std::string>();
    Json payload = args.contains("payload") ? args["payload"] : Json();
    // The event reaches every page, the sender included, before the host callback sees it. This
    // matches the header's promise that on_page_event gets events that were already delivered.
    deliver_to_pages(event, payload);
    if (callbacks.on_page_event) {
      std::string label = w.decl.label;
      util::run_catching_panic([&] { callbacks.on_page_event(label, event, payload); });
    }
    reply.resolve(nullptr);
    return;
  }
  static constexpr std::string_view kWindow = "plugin:window|";
  if (util::starts_with(command, kWindow)) {
    // The operation is whatever follows "plugin:window|"; for "plugin:window|hide" that is "hide".
    std::string op = command.substr(kWindow.size());
    GtkWindow* win = GTK_WINDOW(w.window);
    if (op == "minimize") {
      gtk_window_iconify(win);
    } else if (op == "maximize") {
      gtk_window_maximize(win);
    } else if (op == "unmaximize") {
      gtk_window_unmaximize(win);
    } else if (op == "toggle_maximize") {
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
    } else if (op == "is_maximized") {
      reply.resolve(static_cast<bool>(gtk_window_is_maximized(win)));
      return;
    } else if (op == "start_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      gint x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      // The drag starts with button 1 at the pointer's current screen position, since the page's
      // own mouse event gives no screen coordinates here.
      gtk_window_begin_move_drag(win, 1, x, y, server_time(w));
    } else if (op == "start_resize_dragging") {
      // The main window has no frame of its own; its edge grips start the window manager's resize.
      static const std::unordered_map<std::string, GdkWindowEdge> kEdges = {
          {"n", GDK_WINDOW_EDGE_NORTH},       {"s", GDK_WINDOW_EDGE_SOUTH},
          {"e", GDK_WINDOW_EDGE_EAST},        {"w", GDK_WINDOW_EDGE_WEST},
          {"ne", GDK_WINDOW_EDGE_NORTH_EAST}, {"nw", GDK_WINDOW_EDGE_NORTH_WEST},
          {"se", GDK_WINDOW_EDGE_SOUTH_EAST}, {"sw", GDK_WINDOW_EDGE_SOUTH_WEST}};
      // The edge must be a string among the eight compass names. For example, "se" maps to the
      // south-east grip, and a missing or unknown edge is rejected.
      auto edge = args.is_object() && args.contains("edge") && args["edge"].is_string()
                      ? kEdges.find(args["edge"].get<std::string>())
                      : kEdges.end();
      if (edge == kEdges.end()) {
        reply.reject("plugin:window|start_resize_dragging needs an edge");
        return;
      }
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      gint x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_resize_drag(win, edge->second, 1, x, y, server_time(w));
    } else if (op == "close") {
      // A close from the page goes through the same CloseRequested event as the close button, so
      // the window-event callback can keep the window open by setting close_prevented.
      WindowEvent ev{WindowEventKind::CloseRequested};
      window_event(w, ev);
      if (!ev.close_prevented && w.window) gtk_widget_destroy(w.window);
    } else if (op == "hide") {
      gtk_widget_hide(w.window);
    } else if (op == "show") {
      gtk_widget_show(w.window);
    } else {
      reply.reject(fmt::format("Command {} not found", command));
      return;
    }
    reply.resolve(nullptr);
    return;
  }
  // A "plugin:" command that is neither an event emit nor a window operation is rejected with the
  // same text as an unhandled command.
  reply.reject(fmt::format("Command {} not found", command));
}

}  // namespace sorvane::platform::linux_backend
