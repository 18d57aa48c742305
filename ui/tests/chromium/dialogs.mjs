// The pages' dialogs in headless Chromium, driven by the real keyboard and mouse: the pairing
// dialog takes the focus when it opens, keeps Tab inside itself, closes on Esc wherever the focus
// is in it (and by its buttons and its backdrop), and each way gives the focus back to the button
// that opened it; the timeline's clear confirmation cancels on Esc the same way.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join, resolve} from 'node:path';
import {openPages, standIn} from './harness.mjs';

const pagesDir = resolve(process.argv[2] ?? join(import.meta.dirname, '..', '..', 'dist'));
let base, context, close;

before(async () => {
  ({base, context, close} = await openPages(pagesDir, 'sorvane-chromium-dialogs-'));
});

after(async () => {
  await close?.();
});

const ANSWERS = {offline_state: {offline: false}, connection_snapshot: [], append_forensic: null,
  'plugin:window|is_maximized': false, sidecar_state: {phase: 'healthy', endpoint: 'http://192.168.1.20:41879'},
  cloud_status: {endpoint: '', key_set: false, readiness: 'no_key'}, list_paired_mobiles: {rows: [], unreachable: []},
  settings_list: [], timeline_images_drop: 0, portable_picture_sizes: [],
  pairing_code: {short_code: '482913', endpoint: 'http://192.168.1.20:41879', pc_name: 'Desk', connected: true, mobiles: 0,
    lan_candidates: ['192.168.1.20', '10.0.0.7'], expires_in_ms: 300000, machine_uid: 'pc-1',
    lan_endpoint: 'http://192.168.1.20:41879', lan_tls_fp: 'AB:CD', pcid: null, node: null, channel: 'lan'}};

async function open() {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript(() => {
    if (location.protocol === 'http:') localStorage.setItem('sorvane.ui.locale.prompt', 'settled');
  });
  await page.addInitScript(standIn, {label: 'main', answers: ANSWERS});
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  await page.evaluate(() => window.__SORVANE__.__dispatch('sorvane://connection',
    {channel: 'lan', connected: true, registered: true, mobiles: 0, primary: true}));
  return {page, errors};
}

const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return {id: a?.id ?? '', inDialog: Boolean(a?.closest('.pairing-modal')), text: (a?.textContent ?? '').trim().slice(0, 30)};
});

test('the pairing dialog closes on Esc, by its buttons and its backdrop, and the focus goes back to "Add phone"', async () => {
  const {page, errors} = await open();
  await page.waitForSelector('#card-lan[data-dot="green"]');
  const dialog = page.locator('.pairing-modal');
  const ways = [
    ['Esc right after opening', async () => page.keyboard.press('Escape')],
    ['Esc from a control inside', async () => {
      await dialog.locator('.tab[data-channel="cloud"]').focus();
      await page.keyboard.press('Escape');
    }],
    ['Esc from the sign-in guide\'s field', async () => {
      await dialog.locator('.tab[data-channel="cloud"]').click();
      await dialog.locator('input').first().focus();
      await page.keyboard.press('Escape');
    }],
    ['the Close button', async () => dialog.locator('.modal-foot .btn.primary').click()],
    ['the ✕', async () => dialog.locator('.modal-head .icon-btn').click()],
    ['the backdrop', async () => page.locator('.modal-backdrop').click({position: {x: 5, y: 5}})],
  ];
  for (const [way, closeIt] of ways) {
    // Opened from the keyboard, as a keyboard user does.
    await page.locator('#add-phone').focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await page.waitForSelector('.pairing-modal img.qr-web');
    assert.equal((await focused(page)).inDialog, true, `${way}: the focus moved into the dialog`);
    await closeIt();
    await dialog.waitFor({state: 'detached'});
    assert.equal((await focused(page)).id, 'add-phone', `${way}: focus back on the opener`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('Tab and Shift+Tab stay inside the open pairing dialog', async () => {
  const {page, errors} = await open();
  await page.waitForSelector('#card-lan[data-dot="green"]');
  await page.locator('#add-phone').click();
  await page.waitForSelector('.pairing-modal img.qr-web');
  const controls = await page.locator('.pairing-modal button:not([disabled])').count();
  const seen = new Set();
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < controls + 2; i++) {
      await page.keyboard.press(key);
      const f = await focused(page);
      assert.equal(f.inDialog, true, `${key} ${i + 1}: the focus left the dialog for "${f.text}"`);
      seen.add(f.text);
    }
  }
  assert.ok(seen.size >= Math.min(controls, 3), `Tab reached only ${[...seen].join(', ')}`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.pairing-modal', {state: 'detached'});
  assert.equal((await focused(page)).id, 'add-phone');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the timeline\'s clear confirmation cancels on Esc and gives the focus back to its button', async () => {
  const {page, errors} = await open();
  await page.locator('[data-page="timeline"]').click();
  for (const id of ['a', 'b']) {
    await page.evaluate((i) => window.__SORVANE__.__dispatch('sorvane://history-updated',
      {channel: 'lan', item: {id: i, output_text: `line ${i}`, mode: 'realtime', created_at: new Date().toISOString()}}), id);
  }
  await page.locator('.tl-card').nth(1).waitFor();
  await page.locator('.tl-views .chip', {hasText: 'Data'}).click();
  await page.locator('.tl-clear-head').click();
  await page.locator('[data-window="all"]').click();
  const button = page.locator('.tl-clear-btn');
  await page.waitForFunction(() => !document.querySelector('.tl-clear-btn')?.disabled);
  await button.click();
  await page.waitForSelector('.tl-clear-confirm');
  assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest('.tl-clear-confirm'))), true);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.tl-clear-confirm', {state: 'detached'});
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('tl-clear-btn')), true);
  assert.equal(await page.locator('.tl-card').count(), 0, 'the data view is still shown');
  await page.locator('.tl-views .chip').first().click();
  assert.equal(await page.locator('.tl-card').count(), 2, 'nothing was cleared');
  assert.deepEqual(errors, []);
  await page.close();
});
