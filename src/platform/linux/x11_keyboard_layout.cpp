// Reading the keyboard layout: where each symbol sits (first or Shift level) and which keycodes
// are spare; and the keysym of a Unicode character.
#include "platform/linux/x11_keyboard_impl.hpp"

#include <X11/keysym.h>

#include <algorithm>

namespace sorvane::platform::linux_backend {

std::uint32_t keysym_for_code_point(char32_t cp) {
  switch (cp) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0a:
    case 0x0d:
      return XK_Return;
    case 0x1b:
      return XK_Escape;
    case 0x7f:
      return XK_Delete;
    default:
      break;
  }
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) {
    return static_cast<std::uint32_t>(cp);
  }
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    cp = 0xfffd;
  }
  return 0x01000000u | static_cast<std::uint32_t>(cp);
}

namespace {

// Whether Shift alone selects the second level of a key type.
bool shift_gives_level1(const XkbKeyTypeRec* type) {
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& e = type->map[i];
    if (e.active && e.mods.mask == ShiftMask && e.level == 1) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Reads the layout for the effective group, and which keycodes are spare. A keycode we bound
// stays ours while it still holds exactly our symbol.
void X11Keyboard::Impl::scan(int effective_group) {
  XkbDescPtr xkb = XkbGetMap(dpy(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (xkb == nullptr) {
    return;
  }
  std::unordered_set<int> modifier_keys;
  if (XModifierKeymap* mods = XGetModifierMapping(dpy()); mods != nullptr) {
    for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
      if (mods->modifiermap[i] != 0) {
        modifier_keys.insert(mods->modifiermap[i]);
      }
    }
    XFreeModifiermap(mods);
  }
  min_code = xkb->min_key_code;
  max_code = xkb->max_key_code;
  keymap.clear();
  std::vector<SpareKey> kept;
  std::unordered_set<int> ours;
  for (const SpareKey& s : spare) {
    if (s.sym == NoSymbol) {
      continue;
    }
    if (XkbKeyNumGroups(xkb, s.code) >= 1 && XkbKeySymEntry(xkb, s.code, 0, 0) == s.sym) {
      kept.push_back(s);
      ours.insert(s.code);
    }
  }
  for (int code = min_code; code <= max_code; ++code) {
    if (ours.count(code) != 0) {
      continue;
    }
    int groups = XkbKeyNumGroups(xkb, code);
    if (groups == 0) {
      if (modifier_keys.count(code) == 0 &&
          (tuning.max_spare == 0 || kept.size() < tuning.max_spare)) {
        kept.push_back(SpareKey{static_cast<KeyCode>(code), NoSymbol, {}});
      }
      continue;
    }
    int g = effective_group % groups;
    int width = XkbKeyGroupWidth(xkb, code, g);
    const XkbKeyTypeRec* type = XkbKeyKeyType(xkb, code, g);
    for (int level = 0; level < std::min(width, 2); ++level) {
      if (level == 1 && !shift_gives_level1(type)) {
        break;
      }
      KeySym sym = XkbKeySymEntry(xkb, code, level, g);
      if (sym == NoSymbol) {
        continue;
      }
      auto it = keymap.find(sym);
      if (it == keymap.end() || it->second.level > level) {
        keymap[sym] = KeyPlace{static_cast<KeyCode>(code), level};
      }
    }
  }
  spare = std::move(kept);
  XkbFreeKeyboard(xkb, 0, True);
  group = effective_group;
  stale = false;
}
std::optional<std::size_t> X11Keyboard::Impl::bound_to(KeySym sym) {
  for (std::size_t i = 0; i < spare.size(); ++i) {
    if (spare[i].sym == sym) {
      return i;
    }
  }
  return std::nullopt;
}
}  // namespace sorvane::platform::linux_backend
