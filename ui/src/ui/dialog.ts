// What every dialog of the pages does: focus moves into it when it opens, Esc closes it, and focus
// goes back to what opened it when it closes. A modal dialog also keeps Tab inside itself and
// hears Esc wherever the focus is; an inline one (a confirmation among the page's controls) hears
// Esc only while the focus is inside it.
//
// The opener may not survive the dialog's action: a clear that leaves nothing to clear disables its
// button, a sign-out removes the account lines that held its button, and either may happen a moment
// after the dialog closed (a later render, a command's answer). The focus then goes to the nearest
// control that is still usable instead of dropping to the page's body, where a keyboard user would
// have to start again from the top.
import {useLayoutEffect, useRef} from 'preact/hooks';

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), '
  + '[tabindex]:not([tabindex="-1"])';
// Where focus may be put without the user choosing it: never a text field, which would make this
// window an editable target for the next dictation.
const NEIGHBOUR = 'button:not([disabled]), a[href]';

function shown(el: HTMLElement): boolean {
  const r = el.getBoundingClientRect();
  return r.width > 0 || r.height > 0;
}

function usable(el: HTMLElement): boolean {
  return el.isConnected && el.matches(FOCUSABLE) && !el.matches(':disabled') && !el.closest('[inert]') && shown(el);
}

/** The element and its ancestors, innermost first: where it stood, for when it is gone. */
function pathOf(el: HTMLElement): HTMLElement[] {
  const path: HTMLElement[] = [];
  for (let e: HTMLElement | null = el; e && e !== document.documentElement; e = e.parentElement) path.push(e);
  return path;
}

/**
 * The control to hold the focus in place of `path[0]`: when that element is still in the page (only
 * disabled or hidden), the nearest usable control before it, else the first after it, looked for in
 * ever wider ancestors; when it is gone, the first usable control of the innermost ancestor still
 * in the page. Nothing inside `skip` (the closing dialog) counts.
 */
function neighbour(path: HTMLElement[], skip: Element | null): HTMLElement | null {
  const at = path.findIndex((e) => e.isConnected);
  if (at < 0) return null;
  const place = path[at];
  for (const scope of path.slice(at)) {
    const all = [...scope.querySelectorAll<HTMLElement>(NEIGHBOUR)]
      .filter((e) => e !== place && !skip?.contains(e) && usable(e));
    if (all.length === 0) continue;
    if (at > 0) return all[0];
    const before = all.filter((e) => place.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_PRECEDING);
    return before[before.length - 1] ?? all[0];
  }
  return null;
}

// The focus a closed dialog handed back, watched until the user moves it (a focus elsewhere, a
// pointer press), another dialog opens or its holder is hidden with its page: when the holder
// becomes disabled or leaves the document, the focus moves on to a neighbour. One at a time.
let watching: (() => void) | null = null;

function holdFocusNear(target: HTMLElement, skip: Element | null): void {
  watching?.();
  const path = pathOf(target);
  const stop = () => {
    seen.disconnect();
    document.removeEventListener('focusin', onFocus, true);
    document.removeEventListener('pointerdown', stop, true);
    if (watching === stop) watching = null;
  };
  const onFocus = (e: FocusEvent) => {
    if (e.target !== target) stop();
  };
  const check = () => {
    const at = document.activeElement;
    if (at !== null && at !== document.body && at !== target) {
      stop();
      return;
    }
    if (target.isConnected && !target.matches(':disabled')) {
      // Hidden with all around it (another page shown) is no reason to move the focus elsewhere.
      if (!shown(target)) stop();
      return;
    }
    stop();
    const next = neighbour(path, skip);
    if (next) {
      next.focus();
      holdFocusNear(next, skip);
    }
  };
  const seen = new MutationObserver(check);
  seen.observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['disabled']});
  document.addEventListener('focusin', onFocus, true);
  document.addEventListener('pointerdown', stop, true);
  watching = stop;
}

// Tab from the last control goes to the first, Shift+Tab from the first (or the dialog) to the last.
function keepTabInside(e: KeyboardEvent, box: HTMLElement): void {
  const all = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(shown);
  const first = all[0];
  const last = all[all.length - 1];
  const at = document.activeElement;
  if (!first || !last) {
    e.preventDefault();
    box.focus({preventScroll: true});
  } else if (e.shiftKey && (at === first || at === box || !box.contains(at))) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (at === last || !box.contains(at))) {
    e.preventDefault();
    first.focus();
  }
}

/**
 * Wires a dialog while `open` holds; answers the ref for the dialog's element, which should carry
 * tabIndex -1 so that it can take the focus itself.
 */
export function useDialog<T extends HTMLElement>(open: boolean, onClose: () => void, {modal = true} = {}): {current: T | null} {
  const ref = useRef<T>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useLayoutEffect(() => {
    const box = ref.current;
    if (!open || !box) return;
    watching?.();
    const opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body
      && !box.contains(document.activeElement) ? document.activeElement : null;
    const openerPath = opener ? pathOf(opener) : [];
    if (!box.contains(document.activeElement)) box.focus({preventScroll: true});
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented) {
        e.preventDefault();
        e.stopPropagation();
        close.current();
      } else if (modal && e.key === 'Tab') {
        keepTabInside(e, box);
      }
    };
    const target: HTMLElement | Document = modal ? document : box;
    target.addEventListener('keydown', onKey as EventListener);
    return () => {
      target.removeEventListener('keydown', onKey as EventListener);
      // Back to the opener unless the user has put the focus somewhere else meanwhile (the dialog
      // may already be gone, which leaves the focus on the document's body).
      const at = document.activeElement;
      if (at !== null && at !== document.body && !box.contains(at)) return;
      const back = opener && usable(opener) ? opener : neighbour(openerPath, box);
      if (!back) return;
      back.focus({preventScroll: back === opener});
      holdFocusNear(back, box);
    };
  }, [open]);
  return ref;
}
