// The pages' dialogs in headless Chromium, driven by the real keyboard and mouse: the pairing
// dialog takes the focus when it opens, keeps Tab inside itself, closes on Esc wherever the focus
// is in it (and by its buttons and its backdrop), and each way gives the focus back to the button
// that opened it; the timeline's clear confirmation and the cloud sign-out confirmation cancel on
// Esc the same way, and when their action leaves the opener disabled or gone the focus lands on a
// neighbouring control, never on the page's body; a timeline picture opens in its zoom from the
// keyboard and takes the focus back when the zoom closes.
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

async function open(answers = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript(() => {
    if (location.protocol === 'http:') localStorage.setItem('sorvane.ui.locale.prompt', 'settled');
  });
  await page.addInitScript(standIn, {label: 'main', answers: {...ANSWERS, ...answers}});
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

// Two text rows on the timeline, its data view shown with the clear card open on "Everything".
async function openClearCard() {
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
  await page.waitForFunction(() => !document.querySelector('.tl-clear-btn')?.disabled);
  return {page, errors};
}

// Waits until the focus has settled on something other than the page's body, and answers it.
async function settledFocus(page) {
  await page.waitForFunction(() => document.activeElement !== null && document.activeElement !== document.body,
    null, {timeout: 5000}).catch(() => {});
  return page.evaluate(() => {
    const a = document.activeElement;
    return {tag: a?.tagName.toLowerCase() ?? '', id: a?.id ?? '', cls: a?.className ?? '', disabled: a?.disabled === true,
      window: a?.dataset?.window ?? '', inClearCard: Boolean(a?.closest('.tl-clear-card')), text: (a?.textContent ?? '').trim().slice(0, 40)};
  });
}

test('the timeline\'s clear confirmation cancels on Esc and gives the focus back to its button', async () => {
  const {page, errors} = await openClearCard();
  const button = page.locator('.tl-clear-btn');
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

test('a confirmed clear, which disables its button, leaves the focus on the clear card\'s controls', async () => {
  const {page, errors} = await openClearCard();
  await page.locator('.tl-clear-btn').focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('.tl-clear-confirm');
  await page.locator('.tl-clear-ok').focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('.tl-clear-btn:disabled');
  const f = await settledFocus(page);
  // The window just chosen, right before the now disabled button.
  assert.deepEqual([f.tag, f.window, f.disabled, f.inClearCard], ['button', 'all', false, true], `focus on ${JSON.stringify(f)}`);
  await page.locator('.tl-views .chip').first().click();
  assert.equal(await page.locator('.tl-card').count(), 0, 'the rows were cleared');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the cloud sign-out confirmation closes on Esc and Cancel back to its button, and after signing out the focus is on the sign-in', async () => {
  const {page, errors} = await open({
    cloud_status: {endpoint: 'https://cloud.example', key_set: true, readiness: 'ready', key_head: 'eyJhbG', expires_at: 1900000000},
    cloud_account_fetch: {outcome: 'ok', fetched_at: 1772359200, me: {user: {email: 'someone@example.com'}},
      summary: {plan: {plan: 'free', source: 'permanent_free'}}},
    cloud_clear_key: {endpoint: 'https://cloud.example', key_set: false, readiness: 'no_key'},
  });
  await page.locator('#account-fold').click();
  const armFromKeyboard = async () => {
    await page.locator('#sign-out').focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('.sign-out-confirm');
    assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest('.sign-out-confirm'))), true,
      'the focus moved into the confirmation');
  };
  for (const [way, closeIt] of [
    ['Esc', async () => page.keyboard.press('Escape')],
    ['Esc from Cancel', async () => {
      await page.locator('#sign-out-cancel').focus();
      await page.keyboard.press('Escape');
    }],
    ['Cancel', async () => {
      await page.locator('#sign-out-cancel').focus();
      await page.keyboard.press('Enter');
    }],
  ]) {
    await armFromKeyboard();
    await closeIt();
    await page.waitForSelector('.sign-out-confirm', {state: 'detached'});
    assert.equal((await settledFocus(page)).id, 'sign-out', `${way}: focus back on the opener`);
  }
  assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.name === 'cloud_clear_key').length), 0, 'nothing signed out yet');
  await armFromKeyboard();
  await page.locator('#sign-out-do').focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('#cloud-signin-browser');
  assert.equal(await page.locator('#sign-out').count(), 0, 'the opener went with the account lines');
  assert.equal((await settledFocus(page)).id, 'cloud-signin-browser', 'the focus went to the sign-in that took its place');
  assert.deepEqual(errors, []);
  await page.close();
});

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

test('a timeline picture opens in its zoom from the keyboard, and the focus comes back to it when the zoom closes', async () => {
  const {page, errors} = await open();
  await page.locator('[data-page="timeline"]').click();
  await page.evaluate((png) => window.__SORVANE__.__dispatch('sorvane://history-updated', {channel: 'lan',
    item: {id: 'p', output_text: 'A cat', entry_type: 'image', thumb_b64: png, created_at: new Date().toISOString()}}), PNG);
  const picture = page.getByRole('button', {name: 'Image · A cat'});
  await picture.waitFor();
  const onPicture = () => page.evaluate(() => Boolean(document.activeElement?.querySelector('img.tl-thumb')));
  for (const [way, closeIt] of [
    ['Esc', async () => page.keyboard.press('Escape')],
    ['a click on the backdrop', async () => page.locator('.tl-zoom').click({position: {x: 20, y: 100}})],
  ]) {
    await picture.focus();
    assert.equal(await onPicture(), true, 'the picture takes the focus');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.tl-zoom');
    assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest('.tl-zoom'))), true, `${way}: focus in the zoom`);
    await closeIt();
    await page.waitForSelector('.tl-zoom', {state: 'detached'});
    assert.equal(await onPicture(), true, `${way}: focus back on the picture`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('the first-run language chooser takes the focus, keeps Tab among its choices, stays on Esc, and a choice leaves the focus on the page shown', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript(standIn, {label: 'main', answers: ANSWERS});
  await page.goto(`${base}/index.html`);
  // The profile is shared with the other tests, which settled the question.
  await page.evaluate(() => {
    localStorage.setItem('sorvane.ui.locale.prompt', 'pending');
    localStorage.removeItem('sorvane.ui.locale');
  });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  const chooser = page.locator('.first-run[role="dialog"]');
  await chooser.waitFor();
  const inChooser = () => page.evaluate(() => Boolean(document.activeElement?.closest('.first-run')));
  assert.equal(await inChooser(), true, 'the focus moved into the chooser');
  const choices = await chooser.locator('.first-run-choice').count();
  for (let i = 0; i <= choices; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await inChooser(), true, `Tab ${i + 1} stayed in the chooser`);
  }
  await page.keyboard.press('Shift+Tab');
  assert.equal(await inChooser(), true, 'Shift+Tab stayed in the chooser');
  await page.keyboard.press('Escape');
  assert.equal(await chooser.count(), 1, 'a language still has to be chosen');
  await chooser.locator('.first-run-choice[lang="de"]').focus();
  await page.keyboard.press('Enter');
  await chooser.waitFor({state: 'detached'});
  const f = await settledFocus(page);
  assert.equal(f.cls.includes('nav-item') && f.cls.includes('active'), true, `focus on ${JSON.stringify(f)}`);
  assert.equal(await page.evaluate(() => localStorage.getItem('sorvane.ui.locale')), 'de');
  assert.deepEqual(errors, []);
  await page.close();
});
