import {afterEach, expect, it, vi} from 'vitest';
import {render} from 'preact';
import {act} from 'preact/test-utils';
import {AccountLinesFor, CloudSignInGuide, SIGNIN_POLL_MS} from '../../src/devices/CloudSignIn';
import {CATALOGUES, fill, localeStore} from '../../src/i18n/catalogue';
import {EN} from '../../src/i18n/en';
import type {CloudStatus} from '../../src/readers';
import {installBridge, removeBridge} from './fake_bridge';

afterEach(() => {
  removeBridge();
  vi.useRealTimers();
  document.body.textContent = '';
  localeStore.set('en');
});

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

function mount(onSaved: (s: CloudStatus) => void): HTMLElement {
  const root = document.createElement('div');
  document.body.appendChild(root);
  act(() => render(<CloudSignInGuide endpoint="https://cloud.example" onSaved={onSaved} />, root));
  return root;
}

const click = async (el: Element | null) => {
  await act(async () => (el as HTMLElement).click());
  await settle();
};

it('begins, opens the sign-in page, polls until done and hands over the new status', async () => {
  vi.useFakeTimers();
  const bridge = installBridge();
  bridge.handlers.cloud_browser_signin_begin = () => ({port: 40123, state: 's&1', window_ms: 300_000});
  bridge.handlers.open_external_url = () => null;
  const phases = ['waiting', 'exchanging', 'done'];
  bridge.handlers.cloud_browser_signin_poll = () => ({phase: phases.shift(), reason: null,
    cloud: {endpoint: 'https://cloud.example', key_set: true, readiness: 'ready'}});
  const saved: CloudStatus[] = [];
  const root = mount((s) => saved.push(s));
  await click(root.querySelector('#cloud-signin-browser'));
  expect(bridge.callsOf('cloud_browser_signin_begin')[0].args.endpoint).toBe('https://cloud.example');
  expect(bridge.callsOf('open_external_url')[0].args.url).toBe('https://sorvane.com/signin?flow=desktop&port=40123&state=s%261');
  expect(root.textContent).toContain(EN.cloud_signin_waiting);
  for (let i = 0; i < 3; i++) {
    await act(async () => {
      vi.advanceTimersByTime(SIGNIN_POLL_MS);
    });
    await settle();
  }
  expect(saved).toEqual([{endpoint: 'https://cloud.example', key_set: true, readiness: 'ready'}]);
  expect(root.textContent).not.toContain(EN.cloud_signin_waiting);
});

it('a refused begin shows its text; a browser that cannot open cancels at once', async () => {
  const bridge = installBridge();
  bridge.handlers.cloud_browser_signin_begin = () => {
    throw 'BAD_ENDPOINT';
  };
  bridge.handlers.cloud_browser_signin_cancel = () => null;
  const root = mount(() => {});
  await click(root.querySelector('#cloud-signin-browser'));
  expect(root.querySelector('.signin-error')?.textContent).toBe(EN.cloud_signin_err_endpoint);
  bridge.handlers.cloud_browser_signin_begin = () => ({port: 1, state: 's', window_ms: 60_000});
  bridge.handlers.open_external_url = () => {
    throw 'no browser';
  };
  await click(root.querySelector('#cloud-signin-browser'));
  expect(root.querySelector('.signin-error')?.textContent).toBe(EN.cloud_signin_browser_failed);
  expect(bridge.callsOf('cloud_browser_signin_cancel').length).toBe(1);
});

it('leaving while waiting cancels the sign-in; a malformed key is never sent', async () => {
  vi.useFakeTimers();
  const bridge = installBridge();
  bridge.handlers.cloud_browser_signin_begin = () => ({port: 1, state: 's', window_ms: 60_000});
  bridge.handlers.open_external_url = () => null;
  bridge.handlers.cloud_browser_signin_poll = () => ({phase: 'waiting'});
  bridge.handlers.cloud_browser_signin_cancel = () => null;
  const root = mount(() => {});
  const key = root.querySelector('#cloud-key') as HTMLInputElement;
  // Enter in the blank field, or in one holding only blanks, is not a malformed key.
  for (const blank of ['', '   ']) {
    await act(async () => {
      key.value = blank;
      key.dispatchEvent(new Event('input', {bubbles: true}));
    });
    await act(async () => {
      key.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
    });
    await settle();
    expect(root.textContent).not.toContain(EN.cloud_err_malformed);
  }
  await act(async () => {
    key.value = 'abc.def\n';
    key.dispatchEvent(new Event('input', {bubbles: true}));
  });
  await click([...root.querySelectorAll('button')].find((b) => b.textContent === EN.cloud_key_save) ?? null);
  expect(root.textContent).toContain(EN.cloud_err_malformed);
  expect(bridge.callsOf('cloud_save_key').length).toBe(0);
  await click(root.querySelector('#cloud-signin-browser'));
  act(() => render(null, root));
  // The attempt is asked first: one that still waits is cancelled.
  for (let i = 0; i < 5; i++) await act(async () => {});
  expect(bridge.callsOf('cloud_browser_signin_cancel').length).toBe(1);
});

it('leaving because the signed-in key showed keeps a finished sign-in done and runs its saved step', async () => {
  vi.useFakeTimers();
  const bridge = installBridge();
  bridge.handlers.cloud_browser_signin_begin = () => ({port: 1, state: 's', window_ms: 60_000});
  bridge.handlers.open_external_url = () => null;
  bridge.handlers.cloud_browser_signin_poll = () => ({phase: 'waiting'});
  bridge.handlers.cloud_browser_signin_cancel = () => null;
  const saved: CloudStatus[] = [];
  const root = mount((s) => saved.push(s));
  await click(root.querySelector('#cloud-signin-browser'));
  bridge.handlers.cloud_browser_signin_poll = () => ({
    phase: 'done', reason: null,
    cloud: {endpoint: 'https://c.test', key_set: true, key_head: 'eyJhbG', plan: null, subject: null,
      expires_at: null, readiness: 'ready', auth_error: null},
  });
  act(() => render(null, root));
  for (let i = 0; i < 5; i++) await act(async () => {});
  expect(bridge.callsOf('cloud_browser_signin_cancel').length).toBe(0);
  expect(saved.map((s) => s.key_set)).toEqual([true]);
});

it("the verification resend's answer, and the account lines around it, read in the language chosen after it", async () => {
  const bridge = installBridge();
  bridge.handlers.append_forensic = () => null;
  bridge.handlers.cloud_account_fetch = () => ({outcome: 'unverified', fetched_at: 1_700_000_000, detail: null});
  bridge.handlers.cloud_verification_resend = () => ({outcome: 'cooldown', retry_after_ms: 42_300});
  const root = document.createElement('div');
  document.body.appendChild(root);
  act(() => render(<AccountLinesFor status={{endpoint: 'https://cloud.example', key_set: true, readiness: 'ready'}} />, root));
  await settle();
  await click([...root.querySelectorAll('.verify-resend button')][0] ?? null);
  for (const locale of ['en', 'de', 'ja'] as const) {
    act(() => localeStore.set(locale));
    const t = CATALOGUES[locale];
    expect(root.querySelector('.verify-resend p')?.textContent).toBe(fill(t.cloud_verify_resend_cooldown, {s: 43}));
    expect(root.querySelector('.account-lines')?.textContent).toBe(t.cloud_acct_unverified + t.cloud_acct_retry +
      t.cloud_verify_resend + fill(t.cloud_verify_resend_cooldown, {s: 43}));
  }
  act(() => render(null, root));
});
