// The timeline's export and import panel of the built main window in headless Chromium (Debian's,
// driven by playwright-core) with a stand-in bridge of the window shell's shape: an export hands
// the core the record lines of the rows the page holds; an imported file's foreign keys
// ("__proto__", "constructor", a number-like key) come back in their places at the next export,
// also after a reload, and no object of the page changes its prototype; a click while a dialog is
// open asks no second dialog; a 100,000-row file is merged within the store's bound with the held
// rows kept.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join, resolve} from 'node:path';
import {openPages} from './harness.mjs';

const pagesDir = resolve(process.argv[2] ?? join(import.meta.dirname, '..', '..', 'dist'));
let base, context, close;

before(async () => {
  ({base, context, close} = await openPages(pagesDir, 'sorvane-chromium-pd-'));
});

after(async () => {
  await close?.();
});

// The stand-in bridge: answers from window.__answers (a function is called with the arguments),
// records every call in window.__calls, and delivers events to the page's listeners. The archive
// commands keep the last export's lines, and read back whatever window.__archive holds.
function standIn() {
  const listeners = new Map();
  window.__calls = [];
  window.__archive = null;
  window.__answers = {offline_state: {offline: false}, connection_snapshot: [], append_forensic: null,
    'plugin:window|is_maximized': false, sidecar_state: {phase: 'healthy'}, list_paired_mobiles: {rows: []},
    cloud_status: {endpoint: '', key_set: false, readiness: 'no_key'}, timeline_images_drop: 0, portable_picture_sizes: [],
    portable_picture_digests: [], pairing_code: {pc_name: 'Desk PC'},
    portable_pick_save: '/home/u/export.zip', portable_pick_open: '/home/u/export.zip',
    portable_export: (a) => {
      window.__archive = {lines: a.lines, attachments: [], refused_names: []};
      return {ok: true, value: {path: a.path, records: a.lines.length - 1, attachments: 0, bytes: 999}, error: null, detail: null};
    },
    portable_read_archive: () => ({ok: true, value: window.__archive, error: null, detail: null}),
    portable_restore_pictures: (a) => ({landed: a.items.length, failed: 0})};
  const bridge = {
    label: 'main',
    invoke(name, args) {
      window.__calls.push({name, args});
      if (!Object.prototype.hasOwnProperty.call(window.__answers, name)) return Promise.reject(`Command ${name} not found`);
      const a = window.__answers[name];
      return Promise.resolve(typeof a === 'function' ? a(args) : a);
    },
    emit() {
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

async function openDataView(page) {
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  await page.locator('[data-page="timeline"]').click();
  await page.locator('.tl-views .chip', {hasText: 'Data'}).click();
  await page.waitForSelector('.pd-panel');
}

async function openPage() {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript(() => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.clear();
    localStorage.setItem('sorvane.ui.locale.prompt', 'settled');
  });
  await page.addInitScript(standIn);
  await page.goto(`${base}/index.html`);
  await openDataView(page);
  return {page, errors};
}

const dispatch = (page, name, payload) => page.evaluate(([n, p]) => window.__SORVANE__.__dispatch(n, p), [name, payload]);
const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);
const texts = (page, sel) => page.locator(sel).evaluateAll((els) => els.map((e) => e.textContent));

test('an export hands the core the record lines of the rows the page holds', async () => {
  const {page, errors} = await openPage();
  assert.equal(await page.locator('.pd-export-empty').textContent(), 'There is nothing to export yet');
  for (const [id, at] of [['req:1', '2026-06-01T10:00:00.000Z'], ['req:2', '2026-06-01T11:00:00.000Z']]) {
    await dispatch(page, 'sorvane://history-updated', {channel: 'lan', item: {id, output_text: `words of ${id}`, created_at: at,
      status: 'injected', mode: 'realtime'}});
  }
  // The panel follows rows that arrive while it is shown.
  await page.waitForSelector('.pd-export-btn');
  assert.match(await page.locator('.pd-inventory').textContent(), /^2 row\(s\) · /);
  await page.locator('.pd-export-btn').click();
  await page.waitForSelector('.pd-done');
  assert.equal(await page.locator('.pd-done').textContent(), 'Exported to /home/u/export.zip');
  const [exported] = await calls(page, 'portable_export');
  assert.equal(exported.path, '/home/u/export.zip');
  const header = JSON.parse(exported.lines[0]);
  assert.deepEqual([header.kind, header.count, header.source.device, header.source.end], ['header', 2, 'Desk PC', 'desktop']);
  assert.deepEqual(exported.lines.slice(1).map((l) => JSON.parse(l).id), ['req:1', 'req:2']);
  assert.match(exported.readme, /^This is a Sorvane record export \(format JNL v1\)\.\r\n/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('foreign keys of an imported file come back in their places, after a reload too; nothing changes a prototype', async () => {
  const {page, errors} = await openPage();
  const foreign = '{"7":"seven","__proto__":{"polluted":true},"constructor":{"prototype":{"polluted":true}},"jnl":1,' +
    '"kind":"entry","id":"f1","created_at":"2026-06-01T20:00:00.000+08:00","entry_type":"transcript","mode":"realtime",' +
    '"source_text":null,"output_text":"foreign words","status":"injected","duration_ms":null,"window_title":null,' +
    '"attachment":null,"source_ext":{"origin":"phone","__proto__":{"polluted":true},"channel":"lan","9":"nine"}}';
  await page.evaluate((lines) => {
    window.__archive = {lines, attachments: [], refused_names: ['../evil.png']};
  }, ['{"jnl":1,"kind":"header","source":{"end":"desktop"},"count":2}', foreign, '{"jnl":1,"kind":"entry","id":"x"}']);
  await page.locator('.pd-import-btn').click();
  await page.waitForSelector('.pd-outcome');
  assert.equal(await page.locator('.pd-outcome').textContent(), 'Imported, but not all of it');
  assert.deepEqual(await texts(page, '.pd-counts li'), ['1 row(s) Added']);
  assert.deepEqual(await texts(page, '.pd-refused li'), ['line 3: bad time']);
  assert.equal(await page.locator('.pd-refused-names').textContent(), 'Refused file names: ../evil.png');
  assert.equal(await page.evaluate(() => ({}).polluted), undefined);

  const exportedLine = async (p) => {
    await p.waitForSelector('.pd-export-btn:not([disabled])');
    await p.locator('.pd-export-btn').click();
    await p.waitForSelector('.pd-done');
    const all = await calls(p, 'portable_export');
    return all.at(-1).lines.find((l) => l.includes('"id":"f1"'));
  };
  const first = await exportedLine(page);
  assert.ok(first.startsWith('{"7":"seven","__proto__":{"polluted":true},"constructor":{"prototype":{"polluted":true}},' +
    '"jnl":1,"kind":"entry","id":"f1"'), first);
  assert.ok(first.includes('"source_ext":{"origin":"phone","__proto__":{"polluted":true},"channel":"lan","9":"nine",'), first);

  // A new visit reads the kept fields back from local storage.
  await page.reload();
  await openDataView(page);
  assert.equal(await exportedLine(page), first);
  assert.equal(await page.evaluate(() => ({}).polluted), undefined);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a click while the dialog is open asks no second dialog; a cancel ends silently', async () => {
  const {page, errors} = await openPage();
  await page.evaluate(() => {
    window.__answers.portable_pick_open = () => new Promise((r) => (window.__answerOpen = r));
  });
  await page.locator('.pd-import-btn').click();
  await page.locator('.pd-import-btn').click();
  assert.equal((await calls(page, 'portable_pick_open')).length, 1);
  await page.evaluate(() => window.__answerOpen(null));
  await page.waitForFunction(() => !document.querySelector('.pd-import-btn').disabled);
  assert.equal(await page.locator('.pd-error').count(), 0);
  assert.equal((await calls(page, 'portable_read_archive')).length, 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a file of 100,000 rows is merged within the bound; the held rows stay; the refused lines are listed', async () => {
  const {page, errors} = await openPage();
  await dispatch(page, 'sorvane://history-updated', {channel: 'lan', item: {id: 'mine', output_text: 'my own words',
    created_at: '2026-06-01T10:00:00.000Z', status: 'injected', edited: true}});
  await page.evaluate(() => {
    const lines = ['{"jnl":1,"kind":"header","source":{"end":"desktop"},"count":100000}'];
    for (let i = 0; i < 100000; i++) {
      const at = new Date(Date.UTC(2020, 0, 1) - i * 1000).toISOString();
      lines.push(i % 1000 === 999 ? '{"jnl":1,"kind":"entry","id":"bad"}' : JSON.stringify({jnl: 1, kind: 'entry',
        id: i % 500 === 499 ? 'mine' : `bulk-${i}`, created_at: at, entry_type: 'transcript', mode: 'realtime',
        status: 'cached', output_text: `bulk ${i}`, source_ext: {channel: 'lan'}}));
    }
    window.__archive = {lines, attachments: [], refused_names: []};
  });
  await page.evaluate(() => {
    window.__started = performance.now();
  });
  await page.locator('.pd-import-btn').click();
  await page.waitForSelector('.pd-outcome', {timeout: 120_000});
  const ms = await page.evaluate(() => Math.round(performance.now() - window.__started));
  console.log(`[figures] 100,000-row import in Chromium: ${ms} ms from the click to the report`);
  assert.deepEqual(await texts(page, '.pd-counts li'), ['1,999 row(s) Added', '100 row(s) Already here',
    '97,801 row(s) Dropped to stay within the limit']);
  assert.equal(await page.locator('.pd-refused > p').textContent(), '100 row(s) Refused');
  assert.equal((await texts(page, '.pd-refused li')).length, 10);
  assert.equal((await texts(page, '.pd-refused li'))[0], 'line 1001: bad time');
  const held = await page.evaluate(() => JSON.parse(localStorage.getItem('sorvane.history.cache')));
  assert.equal(held.length, 2000);
  assert.deepEqual(held.filter((r) => r.id === 'mine').map((r) => [r.output_text, r.edited]), [['my own words', true]]);
  assert.deepEqual(errors, []);
  await page.close();
});
