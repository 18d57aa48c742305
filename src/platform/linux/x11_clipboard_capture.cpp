// Reading the clipboard of another owner (following INCR, within the caller's limits), or a copy
// of our own. Clipboard thread only.
#include "platform/linux/x11_clipboard_impl.hpp"

#include <algorithm>
#include <cstring>

namespace sorvane::platform::linux_backend {

bool X11Clipboard::Impl::is_meta_target(Atom t) const {
  return t == a.targets || t == a.timestamp || t == a.multiple || t == a.save_targets ||
         t == a.del || t == a.insert_selection || t == a.insert_property;
}

// Targets whose data is an X resource or a pointer into the owner's process, not bytes.
bool X11Clipboard::Impl::is_handle_type(Atom t) const {
  return t == XA_ATOM || t == a.atom_pair || t == a.pixmap || t == XA_PIXMAP ||
         t == a.bitmap || t == XA_BITMAP || t == a.drawable || t == XA_DRAWABLE ||
         t == a.window || t == XA_WINDOW || t == a.colormap || t == XA_COLORMAP ||
         t == a.gtk_buffer_contents;
}

// Reads and deletes a property of our own window; nothing when it is missing or too big.
std::optional<Payload> X11Clipboard::Impl::read_own_property(Atom property, std::size_t cap) {
  Atom type = None;
  int bits = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Asking for cap/4+1 32-bit units fetches at least one byte more than `cap`, so an oversized
  // value shows up as `after > 0` or as a size above `cap`. For example, cap 8 asks for 3 units
  // (12 bytes), and a 9-byte property comes back whole but fails the size test below.
  long units = static_cast<long>(cap / 4 + 1);
  int rc = XGetWindowProperty(d, win, property, 0, units, False, AnyPropertyType, &type, &bits,
                              &count, &after, &data);
  if (rc != Success) return std::nullopt;
  Payload p;
  p.type = type;
  // `bits` is 0 when the property does not exist; 8 keeps the payload consistent in that case.
  p.bits = bits == 0 ? 8 : bits;
  if (data != nullptr) {
    // Xlib hands back 32-bit items as C longs, so each one is narrowed to 4 bytes here and `count
    // * 4` is the byte size.
    if (bits == 32) {
      auto* longs = reinterpret_cast<long*>(data);
      p.bytes.resize(count * 4);
      for (unsigned long i = 0; i < count; ++i) {
        auto v = static_cast<std::uint32_t>(longs[i]);
        std::memcpy(p.bytes.data() + i * 4, &v, 4);
      }
    } else {
      std::size_t len = count * (bits == 16 ? 2 : 1);
      p.bytes.assign(data, data + len);
    }
    XFree(data);
  }
  // The delete happens even when the result is rejected. During an INCR transfer this delete is
  // what asks the owner for the next chunk.
  XDeleteProperty(d, win, property);
  XFlush(d);
  // Any truncated read is rejected rather than returned short.
  if (type == None || after > 0 || p.bytes.size() > cap) return std::nullopt;
  return p;
}

// Consumes one recorded PropertyNewValue event for `property`, the sign that the owner has written
// the next INCR chunk; other recorded events stay queued.
bool X11Clipboard::Impl::take_new_value(Atom property) {
  for (auto it = own_props.begin(); it != own_props.end(); ++it) {
    if (it->atom == property && it->state == PropertyNewValue) {
      own_props.erase(it);
      return true;
    }
  }
  return false;
}

// Converts one target of `selection` into our property and reads it (following INCR).
std::optional<Payload> X11Clipboard::Impl::convert(Atom selection, Atom target, Time t,
                                                   SteadyClock::time_point deadline,
                                                   std::chrono::milliseconds per_step,
                                                   std::size_t cap) {
  XDeleteProperty(d, win, a.sel_prop);
  XConvertSelection(d, selection, target, a.sel_prop, win, t);
  std::optional<XSelectionEvent> answer;
  // The per-step deadline is recomputed at each wait and never passes the overall deadline.
  auto step_deadline = [&] { return std::min(deadline, SteadyClock::now() + per_step); };
  bool got = pump_until(
      [&] {
        for (auto it = notifies.begin(); it != notifies.end(); ++it) {
          // A matching time keeps a late answer to an earlier request from being taken for this
          // one.
          if (it->selection == selection && it->target == target && it->time == t) {
            answer = *it;
            notifies.erase(it);
            return true;
          }
        }
        return false;
      },
      step_deadline());
  // A None property in the answer means the owner refused this target.
  if (!got || answer->property == None) return std::nullopt;
  // This drops earlier property events, so an event recorded for the value read next is not taken
  // for the first INCR chunk.
  own_props.clear();
  auto first = read_own_property(answer->property, cap);
  if (!first || first->type != a.incr) return first;
  // INCR: our delete above asked for the first chunk; each further delete asks for the next.
  Payload whole{None, 8, {}};
  for (;;) {
    // Each wait gets a fresh per-step limit; an owner that stops sending chunks fails the whole
    // target.
    if (!pump_until([&] { return take_new_value(answer->property); }, step_deadline())) {
      return std::nullopt;
    }
    auto chunk = read_own_property(answer->property, cap);
    if (!chunk) return std::nullopt;
    // The type comes from the first chunk. An empty first chunk yields an empty payload of that
    // type.
    if (whole.type == None) whole.type = chunk->type;
    whole.bits = chunk->bits;
    if (chunk->bytes.empty()) return whole;
    // Each chunk is checked against `cap` on its own, and the sum is checked here.
    if (whole.bytes.size() + chunk->bytes.size() > cap) return std::nullopt;
    whole.bytes.insert(whole.bytes.end(), chunk->bytes.begin(), chunk->bytes.end());
  }
}

// In Idle mode the capture stays empty. In Offer mode, a format whose renderer is missing, throws,
// or returns nothing is listed as skipped.
XClipCapture X11Clipboard::Impl::copy_own() {
  XClipCapture out;
  if (mode == Mode::Written) {
    for (const auto& item : store) out.items.push_back(XClipItem{static_cast<XFormat>(item.format), item.bytes});
  } else if (mode == Mode::Offer) {
    for (Atom f : announced) {
      std::optional<std::vector<std::uint8_t>> bytes;
      if (render) {
        try {
          bytes = render(f);
        } catch (...) {
        }
      }
      if (bytes) {
        out.items.push_back(XClipItem{static_cast<XFormat>(f), std::move(*bytes)});
      } else {
        out.skipped.push_back(static_cast<XFormat>(f));
      }
    }
  }
  return out;
}

util::Result<XClipCapture, XClipError> X11Clipboard::Impl::capture(const XCaptureLimits& limits) {
  // Syncing and draining first make the owner query and the recorded events current.
  XSync(d, False);
  drain_events();
  Window owner = XGetSelectionOwner(d, a.clipboard);
  if (owner == None) return util::Ok(XClipCapture{});
  // When we own the clipboard ourselves, the copy comes from our own state instead of a
  // conversion.
  if (owner == win) return util::Ok(copy_own());
  auto t = server_time();
  if (!t) return util::Err(XClipError{XClipError::Kind::NoAnswer, "PropertyNotify", 0});
  auto deadline = SteadyClock::now() + limits.overall;
  // The TARGETS list is capped at 1 MiB and shares the overall deadline.
  auto list = convert(a.clipboard, a.targets, *t, deadline, limits.per_target, 1u << 20);
  if (!list || (list->type != XA_ATOM && list->type != a.targets) || list->bits != 32) {
    return util::Err(XClipError{XClipError::Kind::NoAnswer, "XConvertSelection(TARGETS)", 0});
  }
  std::vector<Atom> targets;
  // Items are read as 4-byte atoms. A trailing partial item is ignored, and None and duplicate
  // entries are dropped.
  for (std::size_t i = 0; i + 4 <= list->bytes.size(); i += 4) {
    std::uint32_t v = 0;
    std::memcpy(&v, list->bytes.data() + i, 4);
    if (v != None && std::find(targets.begin(), targets.end(), v) == targets.end())
      targets.push_back(v);
  }
  XClipCapture out;
  std::map<Atom, SeenType> types;
  std::size_t total = 0;
  for (Atom target : targets) {
    // Meta targets are left out silently, not reported as skipped.
    if (is_meta_target(target)) continue;
    if (is_handle_type(target) || SteadyClock::now() >= deadline || total >= limits.overall_bytes) {
      out.skipped.push_back(static_cast<XFormat>(target));
      continue;
    }
    // `total` is below `overall_bytes` here, so the subtraction cannot wrap. For example,
    // per-target 4 MiB, overall 10 MiB and total 8 MiB give a cap of 2 MiB.
    std::size_t cap = std::min(limits.per_target_bytes, limits.overall_bytes - total);
    auto got = convert(a.clipboard, target, *t, deadline, limits.per_target, cap);
    if (!got || is_handle_type(got->type)) {
      out.skipped.push_back(static_cast<XFormat>(target));
      continue;
    }
    total += got->bytes.size();
    // The type, item size, length and hash are recorded so that writing these exact bytes back
    // later reproduces the owner's property type.
    types[target] = SeenType{got->type, got->bits, got->bytes.size(), hash_bytes(got->bytes)};
    out.items.push_back(XClipItem{static_cast<XFormat>(target), std::move(got->bytes)});
  }
  // `seen_types` is replaced only by a capture that reaches this point; earlier errors leave the
  // old record.
  seen_types = std::move(types);
  return util::Ok(std::move(out));
}

}  // namespace sorvane::platform::linux_backend
