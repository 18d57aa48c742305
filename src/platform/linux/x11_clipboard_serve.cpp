// Serving readers while the clipboard is ours: the targets list, text under every text target,
// and large payloads in INCR chunks. Clipboard thread only.
#include "platform/linux/x11_clipboard_impl.hpp"

#include <algorithm>
#include <cstring>

#include "platform/linux/x_errors.hpp"

namespace sorvane::platform::linux_backend {

namespace {

// UTF-8 to ISO 8859-1, the encoding of the STRING target; characters beyond it become '?'.
std::vector<std::uint8_t> utf8_to_latin1(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    // The lead byte gives the sequence length and its payload bits. A stray continuation byte or
    // an invalid lead byte becomes one '?'.
    std::uint8_t c = in[i];
    std::uint32_t cp = 0;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      out.push_back('?');
      ++i;
      continue;
    }
    // A sequence cut off at the end yields one '?' and ends the output.
    if (i + len > in.size()) {
      out.push_back('?');
      break;
    }
    bool bad = false;
    // A bad continuation byte turns only the lead byte into '?'; decoding resumes at the next
    // byte.
    for (std::size_t k = 1; k < len; ++k) {
      if ((in[i + k] & 0xC0) != 0x80) bad = true;
      cp = (cp << 6) | (in[i + k] & 0x3F);
    }
    if (bad) {
      out.push_back('?');
      ++i;
      continue;
    }
    // For example, C3 A9 decodes to 0x03<<6 | 0x29 = 0xE9, which fits in one byte. A code point
    // above 0xFF, such as one from a 3-byte sequence, becomes '?'.
    out.push_back(cp <= 0xFF ? static_cast<std::uint8_t>(cp) : static_cast<std::uint8_t>('?'));
    i += len;
  }
  return out;
}

}  // namespace

bool X11Clipboard::Impl::is_text_alias(Atom target) const {
  return target == a.utf8 || target == a.text_plain_utf8 || target == XA_STRING ||
         target == a.text;
}

Payload X11Clipboard::Impl::text_payload(Atom target, std::vector<std::uint8_t> utf8) const {
  // STRING goes out as Latin-1, text/plain;charset=utf-8 keeps its own type, and UTF8_STRING and
  // TEXT both go out as UTF8_STRING.
  if (target == XA_STRING) return Payload{XA_STRING, 8, utf8_to_latin1(utf8)};
  if (target == a.text_plain_utf8) return Payload{a.text_plain_utf8, 8, std::move(utf8)};
  return Payload{a.utf8, 8, std::move(utf8)};
}

std::vector<Atom> X11Clipboard::Impl::served_targets() const {
  // TARGETS and TIMESTAMP always come first, and `add` keeps the list free of duplicates.
  std::vector<Atom> list{a.targets, a.timestamp};
  auto add = [&](Atom t) {
    if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
  };
  bool has_text = false;
  if (mode == Mode::Offer) {
    for (Atom f : announced) {
      add(f);
      has_text = has_text || f == a.utf8 || f == a.text_plain_utf8;
    }
  } else {
    for (const auto& item : store) {
      add(item.format);
      has_text = has_text || item.format == a.utf8 || item.format == a.text_plain_utf8;
    }
  }
  // One UTF-8 source is enough to advertise all four text aliases; serve converts to each on
  // request.
  if (has_text) {
    add(a.utf8);
    add(a.text_plain_utf8);
    add(XA_STRING);
    add(a.text);
  }
  // The mark target is advertised only while an offer is active.
  if (mode == Mode::Offer) add(a.mark);
  return list;
}

// The UTF-8 text format among those we serve, if any.
std::optional<Atom> X11Clipboard::Impl::text_source() const {
  // The first UTF-8 format in announcement or store order is the one used.
  if (mode == Mode::Offer) {
    for (Atom f : announced)
      if (f == a.utf8 || f == a.text_plain_utf8) return f;
  } else {
    for (const auto& item : store)
      if (item.format == a.utf8 || item.format == a.text_plain_utf8) return item.format;
  }
  return std::nullopt;
}

void X11Clipboard::Impl::serve(const XSelectionRequestEvent& r) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = r.requestor;
  reply.selection = r.selection;
  reply.target = r.target;
  reply.time = r.time;
  reply.property = None;
  // A request with no property uses the target name as the property.
  Atom property = r.property == None ? r.target : r.property;
  // Requests for another selection, a stale owner, an Idle mode, or a time before our ownership
  // began are all answered with a None property, which is a refusal.
  bool ours = r.selection == a.clipboard && r.owner == win && mode != Mode::Idle &&
              (r.time == CurrentTime || r.time >= owned_since);
  std::optional<Atom> noticed_format;
  bool delivered = false;
  if (ours) {
    if (r.target == a.targets) {
      auto list = served_targets();
      // Xlib takes 32-bit property data as an array of longs, hence the copy.
      std::vector<long> longs(list.begin(), list.end());
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(longs.data()),
                      static_cast<int>(longs.size()));
      delivered = true;
    } else if (r.target == a.timestamp) {
      long t = static_cast<long>(owned_since);
      XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      delivered = true;
    } else if (r.target == a.multiple) {
      delivered = false;  // refused: every reader we meet asks for targets one by one
    } else if (mode == Mode::Offer && r.target == a.mark) {
      // The mark target is served with a fixed payload of type mark.
      delivered = send_payload(r.requestor, property, Payload{a.mark, 8, {'s', 'e', 'c', 'r', 'e', 't'}});
    } else if (mode == Mode::Offer) {
      std::optional<Atom> format;
      // An announced format is rendered as-is. A text alias falls back to the announced UTF-8
      // format and is converted after rendering.
      if (std::find(announced.begin(), announced.end(), r.target) != announced.end()) {
        format = r.target;
      } else if (is_text_alias(r.target)) {
        format = text_source();
      }
      if (format) {
        // This is set before rendering, so a failed render still reaches `notice` with delivered
        // false.
        noticed_format = format;
        std::optional<std::vector<std::uint8_t>> bytes;
        if (render) {
          try {
            bytes = render(*format);
          } catch (...) {
            bytes.reset();
          }
        }
        if (bytes) {
          Payload p = is_text_alias(r.target) ? text_payload(r.target, std::move(*bytes))
                                              : Payload{r.target, 8, std::move(*bytes)};
          delivered = send_payload(r.requestor, property, std::move(p));
        }
      }
    } else {
      auto it = std::find_if(store.begin(), store.end(),
                             [&](const StoredItem& i) { return i.format == r.target; });
      if (it != store.end()) {
        delivered = send_payload(r.requestor, property, Payload{it->type, it->bits, it->bytes});
      } else if (is_text_alias(r.target)) {
        // `text_source` found the format in `store`, so `s` points at a real item.
        if (auto src = text_source()) {
          auto s = std::find_if(store.begin(), store.end(),
                                [&](const StoredItem& i) { return i.format == *src; });
          delivered = send_payload(r.requestor, property, text_payload(r.target, s->bytes));
        }
      }
    }
  }
  // The sync surfaces errors from writing to the reader's window before the reply claims success.
  XSync(d, False);
  if (take_x_error(d) != 0) delivered = false;  // the reader's window went away meanwhile
  if (delivered) reply.property = property;
  XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  // The second sync and error clear keep a failed send from being charged to a later call.
  XSync(d, False);
  take_x_error(d);
  // The notice runs after the reply has gone out, and its exceptions are swallowed.
  if (noticed_format && notice) {
    try {
      notice(static_cast<XFormat>(*noticed_format), static_cast<XFormat>(r.target), delivered);
    } catch (...) {
    }
  }
}

bool X11Clipboard::Impl::send_payload(Window requestor, Atom property, Payload p) {
  // Only 8-bit payloads above `max_chunk` go out as INCR; 16- and 32-bit ones are always written
  // whole. For example, 600 KiB with 256 KiB chunks goes out as 256, 256 and 88 KiB, then a
  // zero-length chunk.
  if (p.bits == 8 && p.bytes.size() > max_chunk) {
    long size = static_cast<long>(p.bytes.size());
    // Watching the reader's property changes lets its deletes drive `advance_incr`. The INCR
    // property carries the total size as one 32-bit item.
    XSelectInput(d, requestor, PropertyChangeMask);
    XChangeProperty(d, requestor, property, a.incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    outgoing.push_back(OutgoingIncr{requestor, property, p.type, std::move(p.bytes), 0,
                                    SteadyClock::now()});
    return true;
  }
  if (p.bits == 32) {
    std::vector<long> longs(p.bytes.size() / 4);
    for (std::size_t i = 0; i < longs.size(); ++i) {
      std::uint32_t v = 0;
      std::memcpy(&v, p.bytes.data() + i * 4, 4);
      longs[i] = static_cast<long>(v);
    }
    XChangeProperty(d, requestor, property, p.type, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(longs.data()),
                    static_cast<int>(longs.size()));
  } else {
    // The count passed to XChangeProperty is in items, not bytes.
    int unit = p.bits == 16 ? 2 : 1;
    XChangeProperty(d, requestor, property, p.type, p.bits, PropModeReplace, p.bytes.data(),
                    static_cast<int>(p.bytes.size() / unit));
  }
  return true;
}

void X11Clipboard::Impl::finish_incr(std::vector<OutgoingIncr>::iterator it) {
  Window requestor = it->requestor;
  outgoing.erase(it);
  // The reader's window stays watched while another transfer to it is still open.
  bool more = std::any_of(outgoing.begin(), outgoing.end(),
                          [&](const OutgoingIncr& o) { return o.requestor == requestor; });
  if (!more) XSelectInput(d, requestor, NoEventMask);
  XSync(d, False);
  take_x_error(d);
}

void X11Clipboard::Impl::advance_incr(Window requestor, Atom property) {
  auto it = std::find_if(outgoing.begin(), outgoing.end(), [&](const OutgoingIncr& o) {
    return o.requestor == requestor && o.property == property;
  });
  // A requestor and property pair with no open transfer is ignored.
  if (it == outgoing.end()) return;
  // Once every byte has been sent, the next call writes zero bytes, which ends the transfer.
  std::size_t n = std::min(max_chunk, it->data.size() - it->sent);
  XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace,
                  it->data.data() + it->sent, static_cast<int>(n));
  it->sent += n;
  it->last_progress = SteadyClock::now();
  if (n == 0) {
    finish_incr(it);  // the zero-length chunk ends the transfer
    return;
  }
  XFlush(d);
}

void X11Clipboard::Impl::expire_outgoing() {
  auto now = SteadyClock::now();
  for (auto it = outgoing.begin(); it != outgoing.end();) {
    if (now - it->last_progress > kIncrStall) {
      finish_incr(it);
      // Erasing invalidates the iterators, so the scan restarts from the beginning.
      it = outgoing.begin();
    } else {
      ++it;
    }
  }
}

}  // namespace sorvane::platform::linux_backend
