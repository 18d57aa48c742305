// What every dialog of the pages does: focus moves into it when it opens, Esc closes it, and focus
// goes back to what opened it when it closes. A modal dialog also keeps Tab inside itself and
// hears Esc wherever the focus is; an inline one (a confirmation among the page's controls) hears
// Esc only while the focus is inside it.
import {useLayoutEffect, useRef} from 'preact/hooks';

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), '
  + '[tabindex]:not([tabindex="-1"])';

function shown(el: HTMLElement): boolean {
  const r = el.getBoundingClientRect();
  return r.width > 0 || r.height > 0;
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
    const opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body
      ? document.activeElement : null;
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
      if (opener?.isConnected && (at === null || at === document.body || box.contains(at))) opener.focus({preventScroll: true});
    };
  }, [open]);
  return ref;
}
