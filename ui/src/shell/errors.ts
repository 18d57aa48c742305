// Uncaught errors of either page: one text, cut to 400 characters, logged and shown in the crash
// banner. The banner's text is set as text, never as markup.
import {pageLog} from '../bridge/bridge';
import {t} from '../i18n/catalogue';

export const ERROR_TEXT_LIMIT = 400;
export const BANNER_ID = 'sv-crash-banner';

export function renderErrorText(error: unknown, context?: string): string {
  let text: string;
  try {
    if (error instanceof Error) {
      text = `${error.name}: ${error.message}`;
      const second = (error.stack ?? '').split('\n')[1]?.trim() ?? '';
      if (second !== '') text += ` @ ${second}`;
    } else if (typeof error === 'string') {
      text = error;
    } else {
      let json: string | undefined;
      try {
        json = JSON.stringify(error);
      } catch {
        json = undefined;
      }
      text = json ?? String(error);
    }
  } catch {
    text = '<unrenderable error>';
  }
  if (text.length > ERROR_TEXT_LIMIT) text = text.slice(0, ERROR_TEXT_LIMIT) + '…';
  return context ? `${context} — ${text}` : text;
}

export function showCrashBanner(text: string, doc: Document = document): void {
  try {
    let el = doc.getElementById(BANNER_ID);
    if (!el) {
      el = doc.createElement('div');
      el.id = BANNER_ID;
      el.setAttribute('role', 'alert');
      Object.assign(el.style, {
        position: 'fixed', top: '0', left: '0', right: '0', zIndex: '2147483647', background: '#fdeaea',
        color: '#8a1f1f', borderBottom: '1px solid #f3c2c2', padding: '9px 14px', fontSize: '12.5px',
        lineHeight: '1.5', whiteSpace: 'pre-wrap', overflowWrap: 'anywhere',
      });
      (doc.body ?? doc.documentElement).appendChild(el);
    }
    el.textContent = `${t('crash_banner')}\n${text}`;
  } catch {
    // a failing banner must not raise another error
  }
}

export function reportError(error: unknown, context?: string): void {
  const text = renderErrorText(error, context);
  try {
    pageLog('ui', 'UNCAUGHT ' + text);
  } catch {
    // ignored
  }
  showCrashBanner(text);
  console.error('[sorvane] uncaught', error);
}

export function installErrorHandling(win: Window = window): void {
  win.addEventListener('error', (e: ErrorEvent) => reportError(e.error ?? e.message, 'window.onerror'));
  win.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => reportError(e.reason, 'unhandledrejection'));
}
