// Taking and releasing the clipboard: writing content, offering formats rendered on request,
// withdrawing an offer, and handing the content to a clipboard manager. Clipboard thread only.
#include "platform/linux/x11_clipboard_impl.hpp"

#include <algorithm>

#include "platform/linux/x_errors.hpp"

namespace sorvane::platform::linux_backend {

// A real server timestamp: a zero-length append to our own window reports the time.
std::optional<Time> X11Clipboard::Impl::server_time(std::chrono::milliseconds limit) {
  XChangeProperty(d, win, a.time_prop, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  Time t = CurrentTime;
  bool ok = pump_until(
      [&] {
        for (auto it = own_props.begin(); it != own_props.end(); ++it) {
          if (it->atom == a.time_prop) {
            t = it->time;
            own_props.erase(it);
            return true;
          }
        }
        return false;
      },
      SteadyClock::now() + limit);
  if (!ok) return std::nullopt;
  return t;
}

util::Status<XClipError> X11Clipboard::Impl::take_ownership() {
  auto t = server_time();
  if (!t) return util::Err(XClipError{XClipError::Kind::NoAnswer, "PropertyNotify", 0});
  XSetSelectionOwner(d, a.clipboard, win, *t);
  if (XGetSelectionOwner(d, a.clipboard) != win) {
    return util::Err(XClipError{XClipError::Kind::NoOwnership, "XSetSelectionOwner",
                                take_x_error(d)});
  }
  owned_since = *t;
  return util::ok();
}

void X11Clipboard::Impl::release(Time t) {
  XSetSelectionOwner(d, a.clipboard, None, t);
  last_release = t;
  XSync(d, False);
  lose_ownership();
}

StoredItem X11Clipboard::Impl::stored(XClipItem item) const {
  StoredItem s;
  s.format = item.format;
  auto seen = seen_types.find(item.format);
  if (seen != seen_types.end() && seen->second.size == item.bytes.size() &&
      seen->second.hash == hash_bytes(item.bytes)) {
    s.type = seen->second.type;
    s.bits = seen->second.bits;
  } else if (item.format == a.text) {
    s.type = a.utf8;
  } else {
    s.type = item.format;
  }
  if (s.bits == 32 && item.bytes.size() % 4 != 0) s.bits = 8;
  if (s.bits == 16 && item.bytes.size() % 2 != 0) s.bits = 8;
  s.bytes = std::move(item.bytes);
  return s;
}

util::Status<XClipError> X11Clipboard::Impl::write(
    std::vector<XClipItem> items, std::optional<std::uint64_t> unless_changed_since) {
  XSync(d, False);
  drain_events();
  if (unless_changed_since && *unless_changed_since != foreign_changes) {
    return util::Err(XClipError{XClipError::Kind::ChangedHands, "XFixesSelectionNotify", 0});
  }
  if (items.empty()) {
    auto t = server_time();
    if (!t) return util::Err(XClipError{XClipError::Kind::NoAnswer, "PropertyNotify", 0});
    release(*t);
    return util::ok();
  }
  std::vector<StoredItem> next;
  for (auto& item : items) next.push_back(stored(std::move(item)));
  auto taken = take_ownership();
  if (!taken) {
    if (XGetSelectionOwner(d, a.clipboard) != win) lose_ownership();
    return taken;
  }
  mode = Mode::Written;
  offer_began = false;
  store = std::move(next);
  announced.clear();
  render = nullptr;
  notice = nullptr;
  return util::ok();
}

util::Status<XClipError> X11Clipboard::Impl::offer(std::vector<Atom> formats, XOfferRender r,
                                                   XOfferNotice n) {
  auto taken = take_ownership();
  if (!taken) {
    if (XGetSelectionOwner(d, a.clipboard) != win) lose_ownership();
    return taken;
  }
  mode = Mode::Offer;
  offer_began = true;
  changes_at_offer = foreign_changes;
  store.clear();
  announced = std::move(formats);
  render = std::move(r);
  notice = std::move(n);
  return util::ok();
}

X11Clipboard::Withdrawal X11Clipboard::Impl::withdraw() {
  XSync(d, False);
  drain_events();
  Withdrawal out;
  if (mode == Mode::Offer && XGetSelectionOwner(d, a.clipboard) == win) {
    // The offer ends, but the window keeps the selection and serves nothing: releasing it
    // would leave the clipboard without an owner until the restore that follows, and a
    // clipboard manager fills an ownerless clipboard at once (with its own copy, often our
    // offer), which the restore would then take for the user's newer content.
    mode = Mode::Written;
    store.clear();
    announced.clear();
    render = nullptr;
    notice = nullptr;
    out.took = true;
  } else {
    if (mode == Mode::Offer) lose_ownership();
    out.taken_by_other = offer_began && foreign_changes != changes_at_offer;
  }
  offer_began = false;
  out.foreign_changes = foreign_changes;
  return out;
}

bool X11Clipboard::Impl::hand_over(std::chrono::milliseconds limit) {
  // One deadline for the whole exchange: on a busy display even the timestamp can be slow.
  const auto deadline = SteadyClock::now() + limit;
  XSync(d, False);
  drain_events();
  if (mode != Mode::Written || store.empty()) return false;
  if (XGetSelectionOwner(d, a.clipboard) != win) return false;
  if (XGetSelectionOwner(d, a.manager) == None) return false;
  auto t = server_time(limit);
  if (!t) return false;
  std::vector<long> list;
  for (const auto& item : store) list.push_back(static_cast<long>(item.format));
  XChangeProperty(d, win, a.save_prop, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
  XConvertSelection(d, a.manager, a.save_targets, a.save_prop, win, *t);
  std::optional<XSelectionEvent> answer;
  pump_until(
      [&] {
        for (auto& n : notifies) {
          if (n.selection == a.manager && n.target == a.save_targets) {
            answer = n;
            return true;
          }
        }
        return false;
      },
      deadline);
  XDeleteProperty(d, win, a.save_prop);
  XFlush(d);
  return answer && answer->property != None;
}

}  // namespace sorvane::platform::linux_backend
