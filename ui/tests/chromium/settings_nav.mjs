// The settings page's section bar in headless Chromium at the main window's opening size (read
// from the window's declaration), in English, German and Japanese: the highlighted tab is the
// section in view at the top, at the bottom, after each jump (from the bar and from a setup card
// on another page) and after coming back to the page; a jump leaves the section's heading in view
// below the sticky bar, however many lines the bar takes.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join, resolve} from 'node:path';
import {openPages, standIn, declaredMainSizes} from './harness.mjs';

const pagesDir = resolve(process.argv[2] ?? join(import.meta.dirname, '..', '..', 'dist'));
let base, context, close;

before(async () => {
  ({base, context, close} = await openPages(pagesDir, 'sorvane-chromium-settings-nav-'));
});

after(async () => {
  await close?.();
});

const SIZES = declaredMainSizes();
const SECTIONS = ['account', 'stt', 'llm', 'prefs', 'about', 'privacy', 'inject'];

// The server says the language model is not usable, so the setup card with its jumps shows.
const ANSWERS = {offline_state: {offline: false}, connection_snapshot: [], append_forensic: null,
  'plugin:window|is_maximized': false, sidecar_state: {phase: 'healthy', endpoint: 'http://127.0.0.1:1'},
  cloud_status: {endpoint: '', key_set: false, readiness: 'no_key'}, list_paired_mobiles: {rows: [], unreachable: []},
  settings_list: [{key: 'capability.llm', value: {usable: false, rejected: false}, updated_at: '2026-01-01T00:00:00Z'}],
  autostart_state: {enabled: false, exe_path: '/usr/bin/sorvane'}, update_state: {current_version: '0.3.119', form: 'dev'},
  accessibility_status: {supported: false, trusted: true}};

async function open(locale, size) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.setViewportSize(size);
  await page.addInitScript((l) => {
    if (location.protocol !== 'http:') return;
    localStorage.setItem('sorvane.ui.locale.prompt', 'settled');
    localStorage.setItem('sorvane.ui.locale', l);
  }, locale);
  await page.addInitScript(standIn, {label: 'main', answers: ANSWERS});
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  await page.evaluate(() => window.__SORVANE__.__dispatch('sorvane://connection',
    {channel: 'lan', connected: true, registered: true, mobiles: 0, primary: true}));
  return {page, errors};
}

// Waits until the content area has stopped scrolling: the same position over ten frames.
async function settled(page) {
  await page.evaluate(() => { window.__rest = {top: -1, frames: 0}; });
  await page.waitForFunction(() => {
    const top = document.querySelector('main.content').scrollTop;
    const r = window.__rest;
    if (top === r.top) r.frames++;
    else Object.assign(r, {top, frames: 0});
    return r.frames >= 10;
  }, undefined, {polling: 'raf', timeout: 30_000});
}

// What the user sees: the highlighted tab, the bar's height, where each section and heading lies
// (relative to the content area's top), the area's height and whether it is scrolled to an end.
function view() {
  const c = document.querySelector('main.content');
  const top = c.getBoundingClientRect().top;
  const bar = document.querySelector('.settings-nav').getBoundingClientRect();
  const sections = {};
  for (const s of document.querySelectorAll('.set-section')) {
    const r = s.getBoundingClientRect();
    const h = s.querySelector('h3').getBoundingClientRect();
    sections[s.dataset.section] = {top: r.top - top, bottom: r.bottom - top, headTop: h.top - top, headBottom: h.bottom - top};
  }
  return {
    active: [...document.querySelectorAll('.settings-nav .set-nav-item.active')].map((b) => b.dataset.section),
    barBottom: bar.bottom - top, barLines: new Set([...document.querySelectorAll('.set-nav-item')].map((b) => Math.round(b.getBoundingClientRect().top))).size,
    height: c.clientHeight, atTop: c.scrollTop === 0, atBottom: c.scrollTop + c.clientHeight >= c.scrollHeight - 2, sections,
  };
}

// The highlighted tab names a section that shows below the bar, and no other tab is highlighted.
function inStep(v, where) {
  assert.equal(v.active.length, 1, `${where}: highlighted ${v.active}`);
  const s = v.sections[v.active[0]];
  assert.ok(s.bottom > v.barBottom + 8 && s.top < v.height, `${where}: "${v.active[0]}" is highlighted but not in view ${JSON.stringify(s)} bar ${v.barBottom}`);
}

async function jumpByTab(page, id, where) {
  const clicked = await page.evaluate(() => performance.now());
  await page.locator(`.settings-nav .set-nav-item[data-section="${id}"]`).click();
  await settled(page);
  // Past the time a jump holds the scroll tracking back: the highlight must not move on by itself.
  await page.waitForFunction((t) => performance.now() > t + 900, clicked);
  await page.evaluate(() => document.querySelector('main.content').dispatchEvent(new Event('scroll')));
  const v = await page.evaluate(view);
  assert.deepEqual(v.active, [id], `${where}: jumped to ${id}, highlighted ${v.active}`);
  const s = v.sections[id];
  assert.ok(s.headTop >= v.barBottom - 0.5, `${where}: the heading of ${id} lies under the bar (${s.headTop} < ${v.barBottom})`);
  assert.ok(s.headBottom <= v.height, `${where}: the heading of ${id} is below the window (${s.headBottom} > ${v.height})`);
  return v;
}

const wraps = new Map();
for (const locale of ['en', 'de', 'ja']) for (const size of SIZES) {
  test(`settings: the highlighted tab is the section in view, and a jump shows its heading (${locale}, ${size.width}x${size.height})`, async () => {
    const {page, errors} = await open(locale, size);
    await page.locator('[data-page="settings"]').click();
    await page.waitForSelector('#page-settings', {state: 'visible'});
    await settled(page);
    let v = await page.evaluate(view);
    assert.deepEqual(v.active, ['account'], `${locale} at the top`);
    inStep(v, `${locale} at the top`);
    if (v.barLines > 1) wraps.set(locale, true);

    for (const id of SECTIONS) inStep(await jumpByTab(page, id, `${locale} tab`), `${locale} after the jump to ${id}`);
    // Back up again, out of order.
    for (const id of ['about', 'account', 'llm']) await jumpByTab(page, id, `${locale} tab again`);

    // The user scrolls by hand: to the very bottom, the last section; to the very top, the first.
    await page.locator('main.content').hover();
    await page.mouse.wheel(0, 100000);
    await settled(page);
    v = await page.evaluate(view);
    assert.ok(v.atBottom);
    assert.deepEqual(v.active, ['inject'], `${locale} at the bottom`);
    await page.mouse.wheel(0, -100000);
    await settled(page);
    v = await page.evaluate(view);
    assert.ok(v.atTop);
    assert.deepEqual(v.active, ['account'], `${locale} back at the top`);
    // Part of the way: whatever the spy picks shows below the bar.
    for (const dy of [700, 900, 1300]) {
      await page.mouse.wheel(0, dy);
      await settled(page);
      inStep(await page.evaluate(view), `${locale} scrolled by hand`);
    }

    // Leaving from the bottom and coming back: the page opens at its top, with its first tab.
    await page.mouse.wheel(0, 100000);
    await settled(page);
    assert.deepEqual((await page.evaluate(view)).active, ['inject']);
    for (const other of ['devices', 'timeline']) {
      await page.locator(`[data-page="${other}"]`).click();
      await page.waitForSelector(`#page-${other}`, {state: 'visible'});
      await page.locator('[data-page="settings"]').click();
      await page.waitForSelector('#page-settings', {state: 'visible'});
      await settled(page);
      v = await page.evaluate(view);
      assert.deepEqual(v.active, ['account'], `${locale} back from ${other}`);
      inStep(v, `${locale} back from ${other}`);
      await jumpByTab(page, 'privacy', `${locale} before leaving for ${other}`);
    }

    // A jump from a setup card on another page: settings opens at that section.
    for (const [nth, id] of [[1, 'llm'], [0, 'stt']]) {
      const button = `setup card jump to ${id}`;
      await page.locator('[data-page="devices"]').click();
      await page.waitForSelector('#page-devices', {state: 'visible'});
      const card = page.locator('.llm-setup-card .setup-buttons button').nth(nth);
      const clicked = await page.evaluate(() => performance.now());
      await card.click();
      await page.waitForSelector('#page-settings', {state: 'visible'});
      await settled(page);
      await page.waitForFunction((t) => performance.now() > t + 900, clicked);
      v = await page.evaluate(view);
      assert.deepEqual(v.active, [id], `${locale} ${button}: highlighted ${v.active}`);
      const s = v.sections[id];
      assert.ok(s.headTop >= v.barBottom - 0.5 && s.headBottom <= v.height,
        `${locale} ${button}: the heading of ${id} is out of view (${s.headTop}..${s.headBottom}, bar ${v.barBottom})`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test('the German bar takes more than one line at one of the sizes: the case the jumps must cover', () => {
  assert.equal(wraps.get('de'), true);
});

test('settings: after a language switch and a smaller window, a jump still shows its heading below the bar', async () => {
  const {page, errors} = await open('en', SIZES[0]);
  await page.locator('[data-page="settings"]').click();
  await page.waitForSelector('#page-settings', {state: 'visible'});
  await jumpByTab(page, 'about', 'English');
  await page.locator('#sv-ui-language').selectOption('de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  await page.setViewportSize(SIZES[1]);
  await page.waitForFunction(() => new Set([...document.querySelectorAll('.set-nav-item')].map((b) => b.getBoundingClientRect().top)).size > 1);
  await jumpByTab(page, 'llm', 'German in the smaller window');
  await jumpByTab(page, 'privacy', 'German in the smaller window');
  assert.deepEqual(errors, []);
  await page.close();
});
