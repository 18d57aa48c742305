// Tells the core whether the main window's own keyboard focus is in an editable field, so text
// dictated while the user types in this window lands there.
const TEXT_TYPES = new Set(['', 'text', 'search', 'url', 'tel', 'email', 'password', 'number', 'date',
  'datetime-local', 'month', 'week', 'time']);
export const HEARTBEAT_MS = 3000;

export function isEditableFocus(doc: Document): boolean {
  if (!doc.hasFocus()) return false;
  const el = doc.activeElement as HTMLElement | null;
  if (!el || (el as HTMLInputElement).disabled) return false;
  if (el instanceof HTMLTextAreaElement) return !el.readOnly;
  if (el instanceof HTMLInputElement) return !el.readOnly && TEXT_TYPES.has((el.getAttribute('type') ?? '').toLowerCase());
  return el.isContentEditable === true;
}

export function startFocusFeed(report: (editable: boolean) => void, win: Window = window): () => void {
  const doc = win.document;
  let last: boolean | undefined;
  const sample = () => {
    const now = isEditableFocus(doc);
    if (now !== last) {
      last = now;
      report(now);
    }
  };
  const deferred = () => setTimeout(sample, 0);
  doc.addEventListener('focusin', sample, true);
  doc.addEventListener('focusout', deferred, true);
  win.addEventListener('focus', sample);
  win.addEventListener('blur', sample);
  const beat = setInterval(() => {
    const now = isEditableFocus(doc);
    if (now !== last || now) {
      last = now;
      report(now);
    }
  }, HEARTBEAT_MS);
  sample();
  return () => {
    clearInterval(beat);
    doc.removeEventListener('focusin', sample, true);
    doc.removeEventListener('focusout', deferred, true);
    win.removeEventListener('focus', sample);
    win.removeEventListener('blur', sample);
  };
}
