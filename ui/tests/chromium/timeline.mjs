// The timeline page of the built main window in headless Chromium (Debian's, driven by
// playwright-core) with a stand-in bridge of the window shell's shape: rows arrive by the core's
// events, re-inject calls the core and shows its answer, copying a selection, deleting and
// clearing, the picture zoom, and damaged storage that still gives a working page.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join, resolve} from 'node:path';
import {openPages} from './harness.mjs';

const pagesDir = resolve(process.argv[2] ?? join(import.meta.dirname, '..', '..', 'dist'));
let base, context, close;

before(async () => {
  ({base, context, close} = await openPages(pagesDir, 'sorvane-chromium-tl-'));
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: base});
});

after(async () => {
  await close?.();
});

// The stand-in bridge: answers from window.__answers (a function is called with the arguments),
// records every call in window.__calls, and delivers events to the page's listeners.
function standIn() {
  const listeners = new Map();
  window.__calls = [];
  window.__answers = {offline_state: {offline: false}, connection_snapshot: [], append_forensic: null,
    'plugin:window|is_maximized': false, sidecar_state: {phase: 'healthy'}, list_paired_mobiles: {rows: []},
    cloud_status: {endpoint: '', key_set: false, readiness: 'no_key'}, timeline_images_drop: 0, portable_picture_sizes: []};
  const bridge = {
    label: 'main',
    invoke(name, args) {
      window.__calls.push({name, args});
      if (!Object.prototype.hasOwnProperty.call(window.__answers, name)) return Promise.reject(`Command ${name} not found`);
      const a = window.__answers[name];
      return Promise.resolve(typeof a === 'function' ? a(args) : a);
    },
    emit(name, payload) {
      window.__calls.push({name: 'emit', args: {event: name, payload}});
      return Promise.resolve(null);
    },
    listen(name, cb) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(cb);
      return () => listeners.get(name).delete(cb);
    },
    __dispatch(name, payload) {
      for (const cb of [...(listeners.get(name) ?? [])]) cb({event: name, payload});
    },
  };
  Object.defineProperty(window, '__SORVANE__', {value: Object.freeze(bridge)});
}

async function openTimeline(storage = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript((s) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.clear();
    localStorage.setItem('sorvane.ui.locale.prompt', 'settled');
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
  }, storage);
  await page.addInitScript(standIn);
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  await page.locator('[data-page="timeline"]').click();
  return {page, errors};
}

const dispatch = (page, name, payload) => page.evaluate(([n, p]) => window.__SORVANE__.__dispatch(n, p), [name, payload]);
const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const now = () => new Date().toISOString();

test('a dictated row appears; re-inject calls the core and the row shows its answer; a refusal shows the banner', async () => {
  const {page, errors} = await openTimeline();
  assert.equal(await page.locator('.tl-empty').textContent(),
    'Nothing here yet. Speak into your phone and transcripts will appear here in real time.');
  await dispatch(page, 'sorvane://history-updated',
    {channel: 'lan', item: {id: 'req:1', output_text: 'hello world', status: 'failed', created_at: now(), mode: 'realtime'}});
  const card = page.locator('.tl-card[data-key="lan:req:1"]');
  await card.waitFor();
  assert.equal(await card.locator('.tl-text').textContent(), 'hello world');
  assert.match(await card.locator('.tl-status').textContent(), /^✗ Not injected/);

  await page.evaluate(() => {
    window.__answers.timeline_reinject = () => ({ok: true, mode: 'sendinput', focus_evidence: 'editable',
      inject_target: {window_title: 'Notes', process_name: 'gedit', injected_at: new Date().toISOString()}});
  });
  await card.locator('.tl-op-reinject').click();
  await page.waitForFunction(() => document.querySelector('.tl-card .tl-status')?.textContent === '✓ Injected → Notes (input confirmed)');
  assert.deepEqual(await calls(page, 'timeline_reinject'), [{text: 'hello world', id: 'req:1'}]);
  assert.match(await card.locator('.tl-status').getAttribute('title'), /^Injected into Notes · /);

  // The core gives no answer: nothing was typed, and the page says so until dismissed.
  await page.evaluate(() => {
    window.__answers.timeline_reinject = null;
  });
  await card.locator('.tl-op-reinject').click();
  const banner = page.locator('.tl-fail');
  await banner.waitFor();
  assert.equal(await banner.locator('span').textContent(), 'The make-up delivery did not happen — this entry was NOT re-injected.');
  await banner.locator('button').click();
  await banner.waitFor({state: 'detached'});
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('sorvane.history.cache')));
  assert.equal(stored[0].status, 'injected');
  assert.deepEqual(errors, []);
  await page.close();
});

test('search, filters, selection copy, delete emits row-gone, picture zoom loads the full picture', async () => {
  const {page, errors} = await openTimeline();
  const t = Date.now();
  const rows = [
    {id: 'a', output_text: 'First line', mode: 'realtime', created_at: new Date(t - 3000).toISOString()},
    {id: 'p', output_text: 'A cat', entry_type: 'image', thumb_b64: PNG, full_image: true, created_at: new Date(t - 2000).toISOString()},
    {id: 'b', output_text: 'Second line', mode: 'translate', source_text: 'Zweite Zeile', created_at: new Date(t - 1000).toISOString()},
    {id: 'k', entry_type: 'control', control_kind: 'enter', control_outcome: 'os_refused', created_at: new Date(t).toISOString()},
  ];
  for (const item of rows) await dispatch(page, 'sorvane://history-updated', {channel: 'cloud', item});
  await page.locator('.tl-card').nth(3).waitFor();
  const ids = () => page.locator('.tl-card').evaluateAll((els) => els.map((e) => e.dataset.key));
  assert.deepEqual(await ids(), ['cloud:k', 'cloud:b', 'cloud:p', 'cloud:a']);
  assert.equal(await page.locator('.tl-card[data-key="cloud:k"] .tl-outcome').textContent(),
    'The system is not accepting synthetic keystrokes right now');
  assert.equal(await page.locator('.tl-card[data-key="cloud:k"] .tl-op-reinject').count(), 0);

  await page.locator('[data-filter="translate"]').click();
  assert.deepEqual(await ids(), ['cloud:b']);
  await page.locator('[data-filter="all"]').click();
  await page.locator('.tl-search-box').fill('ZWEITE');
  await page.waitForFunction(() => document.querySelectorAll('.tl-card').length === 1);
  assert.deepEqual(await ids(), ['cloud:b']);
  await page.locator('.tl-search-box').fill('nothing like it');
  await page.waitForSelector('.tl-empty');
  assert.equal(await page.locator('.tl-empty').textContent(), 'No matching entries');
  await page.locator('.tl-search-clear').click();
  await page.waitForFunction(() => document.querySelectorAll('.tl-card').length === 4);

  // Three selected, one a picture: two texts, oldest first.
  await page.locator('.tl-select').click();
  for (const key of ['cloud:a', 'cloud:p', 'cloud:b']) await page.locator(`.tl-card[data-key="${key}"]`).click();
  assert.equal(await page.locator('.tl-selbar span').first().textContent(), '3 selected');
  await page.locator('.tl-sel-copy').click();
  await page.waitForSelector('.tl-batch');
  assert.equal(await page.locator('.tl-batch').textContent(), 'Copied 2 · skipped 1 picture');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'First line\nSecond line');
  await page.locator('.tl-select').click();

  // Zoom: the preview at once, then the full picture from the core.
  await page.evaluate((png) => {
    window.__answers.timeline_image = () => new Promise((r) => setTimeout(() => r(`data:image/png;base64,${png}`), 300));
  }, PNG);
  await page.locator('.tl-card[data-key="cloud:p"] .tl-thumb').dblclick();
  await page.waitForSelector('.tl-zoom-img[data-full="true"]');
  assert.deepEqual(await calls(page, 'timeline_image'), [{id: 'p'}]);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.tl-zoom', {state: 'detached'});

  // Delete asks first, then emits row-gone.
  await page.locator('.tl-card[data-key="cloud:a"] .tl-op-delete').click();
  await page.locator('.tl-card[data-key="cloud:a"] .tl-confirm .btn.danger').click();
  await page.waitForFunction(() => !document.querySelector('.tl-card[data-key="cloud:a"]'));
  const emits = (await calls(page, 'emit')).filter((e) => e.event === 'sorvane://ui-timeline-row-gone');
  assert.deepEqual(emits, [{event: 'sorvane://ui-timeline-row-gone', payload: {id: 'a', channel: 'cloud'}}]);

  // Data view: clearing everything of kind text is previewed, confirmed, and emits no row-gone.
  await page.locator('.tl-views .chip', {hasText: 'Data'}).click();
  await page.locator('.tl-clear-head').click();
  await page.locator('[data-window="week"]').click();
  assert.equal(await page.locator('.tl-clear-btn').isDisabled(), true);
  assert.equal(await page.locator('.tl-clear-preview').textContent(), 'Nothing to clear in that range.');
  await page.locator('[data-window="all"]').click();
  await page.waitForFunction(() => document.querySelector('.tl-clear-preview')?.textContent.startsWith('Will delete 2 row(s)'));
  await page.locator('.tl-clear-btn').click();
  await page.locator('.tl-clear-ok').click();
  await page.waitForFunction(() => document.querySelector('.tl-clear .tl-batch')?.textContent === 'Deleted 2 row(s)');
  const gone = (await calls(page, 'emit')).filter((e) => e.event === 'sorvane://ui-timeline-row-gone');
  assert.equal(gone.length, 1);
  const cleared = await page.locator('.tl-cleared').textContent();
  assert.match(cleared, /^Text records older than \d{4}-\d{2}-\d{2} have been cleared\.$/);
  assert.deepEqual(errors, []);
  await page.close();
});

// The data view left open while dictations land, go and are cleared, and while the language
// changes: the statistics and the export panel's count follow each change; the picture sizes are
// asked again only when a picture comes or goes.
test('an open data view follows the rows and the language; picture sizes are asked only when pictures change', async () => {
  const {page, errors} = await openTimeline();
  await page.evaluate(() => {
    window.__answers.portable_picture_sizes = (a) => a.ids.map((id) => ({id, bytes: 3 * 1024 * 1024, ext: 'png'}));
  });
  await page.locator('.tl-views .chip', {hasText: 'Data'}).click();
  await page.waitForSelector('.pd-panel');
  const stats = () => page.locator('.tl-stats').evaluate((card) => {
    const cells = [...card.querySelectorAll('.tl-stat')].map((e) => `${e.querySelector('span').textContent} = ${e.querySelector('strong').textContent}`);
    return cells.length > 0 ? cells : [...card.querySelectorAll('p')].map((p) => p.textContent);
  });
  const shows = async (want) => {
    await page.waitForFunction((w) => {
      const card = document.querySelector('.tl-stats');
      const cells = [...card.querySelectorAll('.tl-stat')].map((e) => `${e.querySelector('span').textContent} = ${e.querySelector('strong').textContent}`);
      return JSON.stringify(cells.length > 0 ? cells : [...card.querySelectorAll('p')].map((p) => p.textContent)) === JSON.stringify(w);
    }, want).catch(async (e) => assert.fail(`${e.message}\nshown: ${JSON.stringify(await stats())}`));
  };
  const exportCount = (want) => page.waitForFunction((w) =>
    (document.querySelector('.pd-inventory') ?? document.querySelector('.pd-export-empty'))?.textContent === w, want);
  const sizesAsked = async () => (await calls(page, 'portable_picture_sizes')).map((a) => a.ids);
  await shows(['This computer holds no records yet.']);
  await exportCount('There is nothing to export yet');

  const t = Date.now();
  await dispatch(page, 'sorvane://history-updated', {channel: 'lan', item: {id: 'a', output_text: 'one two three four five',
    created_at: new Date(t - 3000).toISOString(), status: 'injected'}});
  await shows(['Records = 1', 'Transcripts / Pictures = 1 / 0', 'Words = 5', 'Text size = about 23 B']);
  await exportCount('1 row(s) · 23 B');
  assert.match(await page.locator('.tl-summary').textContent(), /^1 records · 5 words · /);

  await dispatch(page, 'sorvane://history-updated', {channel: 'lan', item: {id: 'p', output_text: '', entry_type: 'image',
    full_image: true, thumb_b64: PNG, created_at: new Date(t - 2000).toISOString(), status: 'injected'}});
  await shows(['Records = 2', 'Transcripts / Pictures = 1 / 1', 'Words = 5', 'Text size = about 23 B', 'Picture size = about 3.0 MB']);
  await exportCount('2 row(s) · 23 B · 1 / 3.0 MB');
  assert.deepEqual(await sizesAsked(), [['p'], ['p']]);

  // A text row comes and another goes (deleted on the phone): counted, nothing asked.
  await dispatch(page, 'sorvane://history-updated', {channel: 'cloud', item: {id: 'b', output_text: 'six',
    created_at: new Date(t - 1000).toISOString(), status: 'injected'}});
  await dispatch(page, 'sorvane://history-deleted', {id: 'a', channel: 'lan'});
  await shows(['Records = 2', 'Transcripts / Pictures = 1 / 1', 'Words = 1', 'Text size = about 3 B', 'Picture size = about 3.0 MB']);
  await exportCount('2 row(s) · 3 B · 1 / 3.0 MB');
  assert.deepEqual(await sizesAsked(), [['p'], ['p']]);

  // The language changes with the view open.
  const switchTo = (tag) => page.evaluate((l) => {
    localStorage.setItem('sorvane.ui.locale', l);
    window.__SORVANE__.__dispatch('sorvane://ui-prefs-sync', {});
  }, tag);
  await switchTo('de');
  await shows(['Einträge = 2', 'Transkripte / Bilder = 1 / 1', 'Wörter = 1', 'Textgröße = etwa 3 B', 'Bildgröße = etwa 3.0 MB']);
  await exportCount('2 Zeile(n) · 3 B · 1 / 3.0 MB');
  await switchTo('ja');
  await shows(['記録 = 2', '文字起こし / 画像 = 1 / 1', '語数 = 1', 'テキストのサイズ = 約3 B', '画像のサイズ = 約3.0 MB']);
  await exportCount('2 件 · 3 B · 1 / 3.0 MB');

  // Clearing everything from the clear card under the statistics.
  await page.locator('.tl-clear-head').click();
  await page.locator('[data-kind="both"]').click();
  await page.locator('[data-window="all"]').click();
  await page.waitForFunction(() => !document.querySelector('.tl-clear-btn').disabled);
  await page.locator('.tl-clear-btn').click();
  await page.locator('.tl-clear-ok').click();
  await shows(['このパソコンにはまだ記録がありません。']);
  await exportCount('エクスポートするものはまだありません');
  // The one further question is the clear preview's, for the picture it was about to delete.
  assert.deepEqual(await sizesAsked(), [['p'], ['p'], ['p']]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('damaged storage still gives a working page with the usable rows', async () => {
  const big = 'x'.repeat(2_000_000);
  const {page, errors} = await openTimeline({
    'sorvane.history.cache': JSON.stringify([
      {id: 'ok', channel: 'lan', output_text: 'survivor', created_at: '2026-01-01T08:00:00+08:00'},
      {id: '__proto__', channel: 'lan', __proto__: null, output_text: 'odd id', created_at: 'yesterday'},
      {id: 'old', channel: 'cloud', text: 'older shape', created_at: 1700000000},
      {id: 'big', channel: 'lan', output_text: big, created_at: '2025-01-01T00:00:00Z'},
      null, 'row', {channel: 'lan'},
    ]),
    'sorvane.history.images': '{"not":"an array"}',
    'sorvane.history.retention': 'not json at all',
    'sorvane.history.queue': '[{"op":"edit"}]',
  });
  await page.locator('.tl-card').first().waitFor();
  const keys = await page.locator('.tl-card').evaluateAll((els) => els.map((e) => e.dataset.key));
  // The big row is older than the survivor and over the bound: trimmed at start. Undated rows come last.
  assert.deepEqual(keys, ['lan:ok', 'cloud:old', 'lan:__proto__']);
  const lines = (await calls(page, 'append_forensic')).map((a) => a.line);
  assert.ok(lines.some((l) => /^fe\.timeline#\d+ retired 0\.2\.26 change queue: 1 op\(s\) dropped/.test(l)), lines.join('\n'));
  assert.ok(lines.some((l) => l.includes('hydrate: corrupt payload under "sorvane.history.images" (top level is not an array)')));
  assert.ok(lines.some((l) => l.includes('hydrate: corrupt payload under "sorvane.history.retention" (')));
  const copies = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.includes('.corrupt-')).sort());
  assert.equal(copies.length, 2);
  assert.deepEqual(errors, []);
  await page.close();
});
