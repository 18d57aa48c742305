// The capsule keeps what happened (fault keys, error codes) and words it when it draws, so a
// language switch while a result is on screen changes every text of it.
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {act} from 'preact/test-utils';
import {resetPageLogCounters} from '../../src/bridge/bridge';
import {CapsuleController} from '../../src/capsule/controller';
import {CATALOGUES, LocaleStore, localeStore, reasonText} from '../../src/i18n/catalogue';
import type {Locale} from '../../src/i18n/locales';
import {memoryStorage} from '../../src/storage';
import {CapsuleCard} from '../../src/ui/CapsuleApp';
import {FakeBridge, installBridge, removeBridge} from './fake_bridge';
import {mount, unmountAll} from './mount';

function Host({c}: {c: CapsuleController}) {
  return <CapsuleCard c={c} v={c.view.value} />;
}

const reasonIn = (locale: Locale, code: string) => {
  const store = new LocaleStore(document.implementation.createHTMLDocument(''));
  store.set(locale);
  return reasonText(code, store);
};

describe('the capsule words its kept results in the language shown', () => {
  let b: FakeBridge;
  let c: CapsuleController;

  beforeEach(async () => {
    localeStore.set('en');
    b = installBridge();
    b.label = 'capsule';
    for (const name of ['capsule_resize', 'capsule_click_through', 'capsule_surface', 'capsule_hide', 'capsule_move',
      'append_forensic', 'sidecar_state', 'caret_rect']) {
      b.handlers[name] = () => null;
    }
    b.handlers.connection_snapshot = () => [];
    b.handlers.cloud_status = () => ({readiness: 'no_key'});
    b.handlers.list_paired_mobiles = () => ({rows: []});
    c = new CapsuleController({now: () => 1_000_000, storage: memoryStorage(), screen: () => undefined});
    await c.start();
  });
  afterEach(() => {
    c.stop();
    unmountAll();
    removeBridge();
    resetPageLogCounters();
    localeStore.set('en');
    vi.useRealTimers();
  });

  it("the drawer's last fault, kept after the fault has passed", () => {
    const root = mount(<Host c={c} />);
    act(() => {
      b.dispatch('sorvane://connection', {channel: 'cloud', connected: false, registered: false, mobiles: 0, primary: true});
      b.dispatch('sorvane://cloud-state', {endpoint: 'https://relay.example', key_set: true, readiness: 'rejected',
        auth_error: 'AUTH_TOKEN_EXPIRED'});
      c.tick();
      b.dispatch('sorvane://cloud-state', {endpoint: 'https://relay.example', key_set: true, readiness: 'ready'});
      c.toggleDrawer();
    });
    const loud = () => root.querySelector('.capsule-drawer .capsule-loud')?.textContent;
    for (const locale of ['en', 'de', 'ja'] as const) {
      act(() => localeStore.set(locale));
      const t = CATALOGUES[locale];
      expect(loud()).toBe(`${t.diag_loud}: ${t.cloud_err_expired}`);
    }
    expect(CATALOGUES.de.cloud_err_expired).not.toBe(CATALOGUES.en.cloud_err_expired);
  });

  it.each([
    ['buffered for a listed cause', 'cached', 'INJECT_TARGET_ELEVATED', 'cap_cached'],
    ['refused with a known code', 'sendinput', 'INJECT_NO_TEXT_TARGET', 'cap_inject_failed'],
    ['refused with an unknown code', 'sendinput', 'SOMETHING_NEW', 'cap_inject_failed'],
  ])('the failure card: %s', (_, mode, error, titleKey) => {
    const root = mount(<Host c={c} />);
    act(() => {
      b.dispatch('sorvane://audio-start', {});
      b.dispatch('sorvane://inject-result', {ok: false, mode, error, focus_window: {process_name: 'xterm'}});
      c.tick();
    });
    const card = () => {
      const el = root.querySelector('.capsule-card[data-form="inject_failed"]');
      return el && {title: el.querySelector(':scope > span:not(.capsule-sub)')?.textContent,
        sub: el.querySelector('.capsule-sub')?.textContent ?? null};
    };
    for (const locale of ['en', 'de', 'ja'] as const) {
      act(() => localeStore.set(locale));
      const t = CATALOGUES[locale];
      expect(card()).toEqual({title: `${t[titleKey]} ${t.to} xterm`,
        sub: reasonIn(locale, error) ?? t.cap_reason_unknown});
    }
  });

  it("a recent row's failed copy: its mark's tooltip", async () => {
    b.handlers.capsule_copy_text = () => {
      throw 'clipboard owner gone';
    };
    const root = mount(<Host c={c} />);
    act(() => {
      b.dispatch('sorvane://history-updated', {channel: 'lan', item: {id: 'r1', output_text: 'hello', status: 'injected'}});
      c.tick();
    });
    const copy = root.querySelector('.capsule-row .icon-btn') as HTMLButtonElement;
    expect(copy.title).toBe(CATALOGUES.en.op_copy);
    // The mark's own timer stays still, so it is on screen however slow the run.
    vi.useFakeTimers({toFake: ['setTimeout', 'clearTimeout']});
    act(() => copy.click());
    while (copy.title !== CATALOGUES.en.op_copy_failed) await act(async () => await Promise.resolve());
    for (const locale of ['en', 'de', 'ja'] as const) {
      act(() => localeStore.set(locale));
      expect(copy.title).toBe(CATALOGUES[locale].op_copy_failed);
    }
  });
});
