#include "platform/linux/x11_clipboard_facet.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/linux/x11_clipboard.hpp"

namespace sorvane::platform::linux_backend {
namespace {

// A manager fetches every format from us before it confirms, and on a busy desktop that takes
// seconds; leaving earlier loses the user's content. Without a manager nothing waits.
constexpr std::chrono::seconds kHandOverLimit{5};
// Text targets that the clipboard thread serves from one UTF-8 text: they stand in for each other.
constexpr std::uint32_t kTextFamily = 1;

std::uint32_t read_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

DesktopError clip_error(const XClipError& e) {
  return DesktopError{DesktopError::Kind::System, e.code, e.call};
}

// What the facet and its offers share: the clipboard thread and the formats' atoms.
struct Shared {
  std::unique_ptr<X11Clipboard> x;
  ClipboardFormats formats;
  XFormat text_plain = 0;
  XFormat string = 0;
  XFormat text = 0;
};

class X11Offer final : public ClipboardOffer {
 public:
  X11Offer(std::shared_ptr<Shared> shared, std::shared_ptr<OfferSource> source)
      : shared_(std::move(shared)), source_(std::move(source)) {}
  ~X11Offer() override {
    if (announced_ && !withdrawn_) shared_->x->withdraw_offer();
  }

  Announcement announce(std::span<const ClipFormat> formats) override {
    std::vector<XFormat> list(formats.begin(), formats.end());
    const ClipboardFormats f = shared_->formats;
    std::weak_ptr<OfferSource> weak = source_;
    auto render = [weak, f](XFormat requested) -> std::optional<std::vector<std::uint8_t>> {
      auto source = weak.lock();
      if (!source) return std::nullopt;
      auto data = source->render(requested);
      if (!data) return std::nullopt;
      if (data->from != requested) return std::nullopt;  // no derived forms on X11
      if (requested == f.dib) return bmp_file_from_dib(data->bytes);
      return std::move(data->bytes);
    };
    auto notice = [weak](XFormat format, XFormat, bool delivered) {
      if (!delivered) return;
      if (auto source = weak.lock()) source->delivered(format);
    };
    Announcement out;
    auto offered = shared_->x->offer(std::move(list), render, notice);
    if (!offered) {
      out.failed = CallFailure{offered.error().call, offered.error().code};
      return out;
    }
    announced_ = true;
    return out;
  }

  void pump() override {}  // the clipboard thread serves every request

  Withdrawal withdraw() override {
    Withdrawal out;
    withdrawn_ = true;
    if (!announced_) {
      out.kind = Withdrawal::Kind::NotOurs;
      return out;
    }
    auto w = shared_->x->withdraw_offer();
    out.kind = w.took ? Withdrawal::Kind::Took : Withdrawal::Kind::NotOurs;
    out.taken_by_other = w.taken_by_other;
    // A withdrawal that took keeps the selection (serving nothing) until the restore writes the
    // user's content. The moment between the two is ours: an owner that comes in there (a
    // clipboard manager filling what looks empty) reacts to our own change, so the restore that
    // follows takes the clipboard back unguarded.
    return out;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<OfferSource> source_;
  bool announced_ = false;
  bool withdrawn_ = false;
};

class X11ClipboardFacet final : public Clipboard {
 public:
  explicit X11ClipboardFacet(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~X11ClipboardFacet() override = default;

  ClipboardFormats formats() override { return shared_->formats; }

  ClipboardEntry text_entry(std::string_view utf8) override {
    return ClipboardEntry{shared_->formats.text, {utf8.begin(), utf8.end()}};
  }

  std::string format_name(ClipFormat format) override { return shared_->x->format_name(format); }

  std::uint32_t format_family(ClipFormat format) override {
    const auto& s = *shared_;
    if (format != 0 && (format == s.formats.text || format == s.text_plain ||
                        format == s.string || format == s.text)) {
      return kTextFamily;
    }
    return 0;
  }

  util::Result<ClipboardCapture, DesktopError> capture() override {
    auto got = shared_->x->capture();
    if (!got) return util::Err(clip_error(got.error()));
    ClipboardCapture out;
    for (auto& item : got.value().items) {
      out.entries.push_back(ClipboardEntry{item.format, std::move(item.bytes)});
    }
    out.skipped = std::move(got.value().skipped);
    return util::Ok(std::move(out));
  }

  util::Status<DesktopError> write(std::span<const ClipboardEntry> entries) override {
    std::vector<XClipItem> items;
    for (const auto& e : entries) {
      items.push_back(XClipItem{e.format, e.format == shared_->formats.dib
                                              ? bmp_file_from_dib(e.bytes)
                                              : e.bytes});
    }
    auto done = shared_->x->write(std::move(items));
    if (!done) {
      if (done.error().kind == XClipError::Kind::ChangedHands) {
        return util::Err(DesktopError{DesktopError::Kind::System, 0,
                                      "another application took the clipboard meanwhile"});
      }
      return util::Err(clip_error(done.error()));
    }
    return util::ok();
  }

  util::Result<std::unique_ptr<ClipboardOffer>, DesktopError> create_offer(
      std::shared_ptr<OfferSource> source) override {
    return util::Ok(std::unique_ptr<ClipboardOffer>(new X11Offer(shared_, std::move(source))));
  }

  std::vector<ClipFormat> missing(std::span<const ClipFormat> formats) override {
    auto served = shared_->x->served_formats();
    std::vector<ClipFormat> out;
    for (ClipFormat f : formats) {
      if (std::find(served.begin(), served.end(), f) == served.end()) out.push_back(f);
    }
    return out;
  }

  void hand_over_at_exit() override { shared_->x->hand_over_to_manager(kHandOverLimit); }
  // A reader gets the data only by asking the owner: an unfetched offer was not pasted.
  bool unfetched_offer_pastes_nothing() override { return true; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::vector<std::uint8_t> bmp_file_from_dib(const std::vector<std::uint8_t>& dib) {
  if (dib.size() < 40 || (dib[0] == 'B' && dib[1] == 'M')) return dib;
  std::uint32_t header = read_u32(dib, 0);
  if (header < 40 || header > dib.size()) return dib;
  std::uint16_t bit_count = 0;
  std::memcpy(&bit_count, dib.data() + 14, 2);
  std::uint32_t compression = read_u32(dib, 16);
  std::uint32_t colours_used = read_u32(dib, 32);
  std::uint64_t masks = 0;
  if (header == 40 && compression == 3) masks = 12;  // BI_BITFIELDS: three masks follow
  if (header == 40 && compression == 6) masks = 16;  // BI_ALPHABITFIELDS: four
  std::uint64_t palette = colours_used != 0 ? std::uint64_t{colours_used} * 4
                          : bit_count <= 8  ? (std::uint64_t{1} << bit_count) * 4
                                            : 0;
  std::uint64_t offset = 14 + header + masks + palette;
  std::uint64_t size = 14 + dib.size();
  if (offset > size || size > 0xFFFFFFFFu) return dib;
  std::vector<std::uint8_t> out(14);
  out[0] = 'B';
  out[1] = 'M';
  auto size32 = static_cast<std::uint32_t>(size);
  auto offset32 = static_cast<std::uint32_t>(offset);
  std::memcpy(out.data() + 2, &size32, 4);
  std::memcpy(out.data() + 10, &offset32, 4);
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

util::Result<std::shared_ptr<Clipboard>, DesktopError> make_x11_clipboard() {
  auto x = X11Clipboard::start();
  if (!x) return util::Err(not_implemented("X11 CLIPBOARD (no display with XFixes)"));
  auto shared = std::make_shared<Shared>();
  shared->formats.text = x->text_format();
  shared->formats.png = x->png_format();
  shared->formats.dib = x->format("image/bmp");
  shared->formats.bitmap = 0;
  shared->text_plain = x->format("text/plain;charset=utf-8");
  shared->string = x->format("STRING");
  shared->text = x->format("TEXT");
  shared->x = std::move(x);
  return util::Ok(std::shared_ptr<Clipboard>(std::make_shared<X11ClipboardFacet>(std::move(shared))));
}

}  // namespace sorvane::platform::linux_backend
