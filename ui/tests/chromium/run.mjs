// The built pages in headless Chromium (Debian's, driven by playwright-core), served over a
// loopback HTTP server: without a bridge they show their static frame; with a stand-in bridge of
// the window shell's shape they call the core, report their text focus, show uncaught errors in
// the crash banner and follow the theme; the settings page downloads a model and runs its probes
// against the speech server fixture.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join, resolve} from 'node:path';
import {openPages} from './harness.mjs';

const pagesDir = resolve(process.argv[2] ?? join(import.meta.dirname, '..', '..', 'dist'));
let base, context, close;

before(async () => {
  ({base, context, close} = await openPages(pagesDir, 'sorvane-chromium-'));
});

after(async () => {
  await close?.();
});

// The stand-in bridge: the same members as the shell's, every call recorded in window.__calls.
function standIn(label) {
  const listeners = new Map();
  window.__calls = [];
  window.__answers = {offline_state: {offline: false}, connection_snapshot: [], append_forensic: null,
    'plugin:window|is_maximized': false, sidecar_state: {phase: 'healthy', endpoint: 'http://127.0.0.1:1'},
    cloud_status: {endpoint: '', key_set: false, readiness: 'no_key'}, list_paired_mobiles: {rows: []}};
  const bridge = {
    label,
    invoke(name, args) {
      window.__calls.push({name, args});
      if (Object.prototype.hasOwnProperty.call(window.__answers, name)) return Promise.resolve(window.__answers[name]);
      return Promise.reject(`Command ${name} not found`);
    },
    emit(name, payload) {
      window.__calls.push({name: 'emit', args: {event: name, payload}});
      bridge.__dispatch(name, payload);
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

async function openPage(file, {bridge = true, storage = {'sorvane.ui.locale.prompt': 'settled'}, answers} = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript((s) => {
    if (location.protocol === 'http:') for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
  }, storage);
  if (bridge) await page.addInitScript(standIn, file === 'capsule.html' ? 'capsule' : 'main');
  if (answers) await page.addInitScript((a) => Object.assign(window.__answers, a), answers);
  await page.goto(`${base}/${file}`);
  return {page, errors};
}

const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);
const clearStorage = async (page) => page.evaluate(() => localStorage.clear());

test('without the bridge both pages show their static frame', async () => {
  const {page, errors} = await openPage('index.html', {bridge: false});
  await page.waitForSelector('nav .nav-item');
  assert.deepEqual(await page.locator('nav .nav-item').allTextContents(), ['Devices', 'Timeline', 'Settings']);
  assert.equal(await page.locator('#win-close').getAttribute('title'), 'Close');
  assert.equal(await page.locator('.status-label').textContent(), 'Not connected');
  await page.locator('[data-page="timeline"]').click();
  assert.equal(await page.locator('#page-timeline').isVisible(), true);
  assert.equal(await page.locator('#sv-crash-banner').count(), 0);
  assert.deepEqual(errors, []);
  await clearStorage(page);
  await page.close();

  const capsule = await openPage('capsule.html', {bridge: false});
  await capsule.page.waitForSelector('.capsule-card');
  assert.deepEqual(capsule.errors, []);
  await capsule.page.close();
});

test('with a stand-in bridge the main window wires itself and follows navigation events', async () => {
  const {page, errors} = await openPage('index.html');
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  const lines = (await calls(page, 'append_forensic')).map((a) => a.line);
  assert.ok(lines.includes('fe.bridge#1 initBridge: wiring…'), lines.join('\n'));
  assert.ok(lines.includes('fe.bridge#2 seeded from snapshot: (no resident channel)'), lines.join('\n'));
  assert.deepEqual((await calls(page, 'ui_locale_set'))[0], {locale: 'en'});
  await page.evaluate(() => window.__SORVANE__.__dispatch('sorvane://ui-navigate', {page: 'settings'}));
  await page.waitForSelector('#page-settings', {state: 'visible'});
  await page.evaluate(() => window.__SORVANE__.__dispatch('sorvane://ui-navigate', {page: 'nowhere'}));
  assert.equal(await page.locator('#page-settings').isVisible(), true);
  await page.evaluate(() => window.__SORVANE__.__dispatch('sorvane://connection',
    {channel: 'lan', connected: true, registered: true, mobiles: 2, primary: true}));
  await page.waitForFunction(() => document.querySelector('.status-label')?.textContent === 'Connected');
  assert.equal(await page.locator('.status-mobiles').textContent(), '2 phones online');
  // A frame marked non-primary changes only its channel: the status foot stays.
  await page.evaluate(() => window.__SORVANE__.__dispatch('sorvane://connection',
    {channel: 'cloud', connected: false, registered: false, mobiles: 0, primary: false}));
  await page.waitForTimeout(200);
  assert.equal(await page.locator('.status-label').textContent(), 'Connected');
  // Going offline marks every frame down.
  await page.evaluate(() => window.__SORVANE__.__dispatch('sorvane://offline-state', {offline: true}));
  await page.waitForFunction(() => document.querySelector('.status-label')?.textContent === 'Not connected');
  assert.equal(await page.locator('.status-mobiles').count(), 0);
  // The title bar's buttons drive the window shell.
  await page.locator('#win-minimize').click();
  await page.locator('#win-maximize').click();
  await page.locator('#win-close').click();
  const names = await page.evaluate(() => window.__calls.map((c) => c.name));
  for (const n of ['plugin:window|minimize', 'plugin:window|toggle_maximize', 'plugin:window|close']) assert.ok(names.includes(n), n);
  assert.deepEqual(errors, []);
  await page.close();
});

test('focus feed: a caret in a password field reports true now and every 3 s; a button reports false once', async () => {
  const {page} = await openPage('index.html');
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.innerHTML = '<input id="pw" type="password"><button id="btn" type="button">b</button>';
    document.querySelector('.content').appendChild(box);
  });
  const reports = () => calls(page, 'self_focus_report').then((a) => a.map((x) => x.editable));
  const before = (await reports()).length;
  await page.locator('#pw').focus();
  await page.waitForFunction((n) => window.__calls.filter((c) => c.name === 'self_focus_report').length > n, before);
  assert.deepEqual((await reports()).slice(before), [true]);
  // The beat's report, however late a busy machine makes it.
  await page.waitForFunction((n) => window.__calls.filter((c) => c.name === 'self_focus_report').length >= n + 2, before,
    {timeout: 60000});
  const afterBeat = (await reports()).slice(before);
  assert.ok(afterBeat.every((x) => x === true), String(afterBeat));
  await page.locator('#btn').focus();
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'self_focus_report' && c.args.editable === false),
    undefined, {timeout: 60000});
  await page.waitForTimeout(3300); // a beat would have repeated the report by now
  const all = (await reports()).slice(before);
  const firstFalse = all.indexOf(false);
  assert.ok(all.slice(0, firstFalse).every((x) => x === true), String(all));
  assert.deepEqual(all.slice(firstFalse), [false], String(all));
  await page.close();
});

test('an uncaught 500-character error shows in the banner and the log cut to 400 characters', async () => {
  const {page} = await openPage('index.html');
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  const message = 'E'.repeat(500);
  await page.evaluate((m) => setTimeout(() => Promise.reject(m), 0), message);
  await page.waitForSelector('#sv-crash-banner');
  const text = await page.locator('#sv-crash-banner').textContent();
  const shown = 'unhandledrejection — ' + 'E'.repeat(400) + '…';
  assert.equal(text.split('\n')[1], shown);
  assert.equal(await page.locator('#sv-crash-banner').getAttribute('role'), 'alert');
  const lines = (await calls(page, 'append_forensic')).map((a) => a.line);
  assert.ok(lines.some((l) => /^fe\.ui#\d+ UNCAUGHT /.test(l) && l.endsWith(shown)), lines.join('\n'));
  // Outside markup in an error is shown as text.
  await page.evaluate(() => setTimeout(() => { throw new Error('<img src=x onerror="window.__pwned=1">'); }, 0));
  await page.waitForFunction(() => document.querySelector('#sv-crash-banner').textContent.includes('<img'));
  assert.equal(await page.locator('#sv-crash-banner img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.close();
});

test('theme: the system preference while "system" is chosen, the stored choice after a prefs sync', async () => {
  const {page} = await openPage('index.html');
  await page.emulateMedia({colorScheme: 'dark'});
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await page.emulateMedia({colorScheme: 'light'});
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  const brand = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--brand').trim());
  assert.equal(await brand(), '#4f46e5');
  await page.evaluate(() => {
    localStorage.setItem('sorvane.ui.theme', 'dark');
    window.__SORVANE__.__dispatch('sorvane://ui-prefs-sync', {});
  });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  assert.equal(await brand(), '#5b55e0');
  await clearStorage(page);
  await page.close();
});

test('first start: the language chooser shows, and a choice is stored and synced', async () => {
  const {page} = await openPage('index.html', {storage: {}});
  const dialog = page.getByRole('dialog', {name: 'Choose a language'});
  await dialog.waitFor();
  assert.equal(await dialog.locator('button').count(), 9);
  await dialog.locator('button[lang="de"]').click();
  await dialog.waitFor({state: 'detached'});
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  assert.equal(await page.evaluate(() => localStorage.getItem('sorvane.ui.locale')), 'de');
  assert.equal(await page.evaluate(() => localStorage.getItem('sorvane.ui.locale.prompt')), 'settled');
  const emits = await calls(page, 'emit');
  assert.ok(emits.some((e) => e.event === 'sorvane://ui-prefs-sync'));
  await clearStorage(page);
  await page.close();
});

test('the capsule seeds its connection, shows itself for the phone and logs the tray summon', async () => {
  const {page, errors} = await openPage('capsule.html',
    {answers: {connection_snapshot: [{channel: 'lan', connected: true, mobiles: 1}, {connected: false, primary: false}]}});
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'capsule_surface'));
  await page.evaluate(() => window.__SORVANE__.__dispatch('sorvane://tray-summon', {}));
  await page.waitForFunction(() => window.__calls.some((c) => String(c.args?.line).includes('tray summon')));
  const lines = (await calls(page, 'append_forensic')).map((a) => a.line.replace(/^fe\.capsule#\d+ /, ''));
  assert.equal(lines[0], 'connection seed: lan=true/1 (untagged)=false/0');
  const width = await page.evaluate(() => screen.width);
  assert.ok(lines.includes(`anchor: no caret → top-center ${Math.round((width - 560) / 2)},12`), lines.join('\n'));
  assert.ok(lines.includes('surface (ambient, non-activating)'));
  assert.ok(lines.includes('tray summon → persistent (FSM re-sync)'));
  assert.deepEqual(await calls(page, 'capsule_resize'), [{width: 560, height: 76}]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the capsule follows a dictation and renders every outside text as text', async () => {
  const {page, errors} = await openPage('capsule.html',
    {answers: {connection_snapshot: [{channel: 'lan', connected: true, registered: true, mobiles: 1}]}});
  await page.waitForSelector('.capsule-main');
  const hostile = '<img src=x onerror="window.__pwned=1">\u0007' + 'x'.repeat(100000);
  await page.evaluate((text) => {
    const d = (n, p) => window.__SORVANE__.__dispatch(n, p);
    d('sorvane://focus-changed', {window_title: '<b>Editor</b>', process_name: 'gedit'});
    d('sorvane://audio-start', {mode: 'translate'});
    d('sorvane://stt-final', {segment_idx: 0, text, is_segment: true});
    d('sorvane://stt-interim', {segment_idx: 1, text: 'tail'});
    d('sorvane://stt-level', {level: NaN});
  }, hostile);
  await page.waitForSelector('.capsule-card[data-form="speaking"] .capsule-live');
  assert.equal(await page.locator('.capsule-final').textContent(), hostile + ' ');
  assert.equal(await page.locator('.capsule-interim').textContent(), 'tail');
  assert.equal(await page.locator('.capsule-target').textContent(), '<b>Editor</b>');
  assert.equal(await page.locator('.capsule-meter span').count(), 16);
  const box = await page.locator('.capsule-card').boundingBox();
  assert.ok(Math.abs(box.height - 200) <= 1, `speaking card ${box.height}px high`);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.evaluate(() => window.__SORVANE__.__dispatch('sorvane://inject-result',
    {ok: true, mode: 'typed', focus_evidence: 'editable', inject_target: {window_title: 'Editor'}}));
  await page.waitForSelector('.capsule-card[data-form="just_injected"]');
  assert.match(await page.locator('.capsule-card').textContent(), /^Injected → Editor/);
  const through = await calls(page, 'capsule_click_through');
  assert.deepEqual(through.at(-1), {ignore: true});
  await page.waitForSelector('.capsule-card[data-form="idle"]', {timeout: 30_000});
  assert.deepEqual(errors, []);
  await page.close();
});

test('every language renders the main window, and the navigation and status foot fit at the default size', async () => {
  const english = ['Devices', 'Timeline', 'Settings'];
  for (const locale of ['zh-CN', 'zh-TW', 'fr', 'es', 'de', 'ja', 'ko', 'ru']) {
    const {page, errors} = await openPage('index.html', {
      storage: {'sorvane.ui.locale': locale, 'sorvane.ui.locale.prompt': 'settled'},
    });
    await page.setViewportSize({width: 1100, height: 760});
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    assert.equal(await page.evaluate(() => document.documentElement.lang), locale);
    const nav = await page.locator('nav .nav-item').allTextContents();
    assert.equal(nav.length, 3, locale);
    for (const [i, text] of nav.entries()) {
      assert.ok(text.trim().length > 0 && text !== english[i], `${locale}: nav item ${i} reads "${text}"`);
    }
    // Text wider than its box is cut off or spills over its neighbours.
    const overflowing = await page.evaluate(() => {
      const out = [];
      for (const el of document.querySelectorAll('nav, nav *, .status-foot, .status-foot *')) {
        const style = getComputedStyle(el);
        if (style.display === 'none' || el.clientWidth === 0) continue;
        if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.className || el.tagName}: "${el.textContent}"`);
      }
      return out;
    });
    assert.deepEqual(overflowing, [], `${locale}: ${overflowing.join('; ')}`);
    assert.deepEqual(errors, [], locale);
    await clearStorage(page);
    await page.close();
  }
});

// ---- the settings page against the speech server fixture (model API and probes on loopback)

async function startSpeechServer() {
  const {spawn} = await import('node:child_process');
  const {createServer: netServer} = await import('node:net');
  const port = await new Promise((r) => {
    const s = netServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => r(p));
    });
  });
  const script = resolve(import.meta.dirname, '..', '..', '..', 'tests', 'fixtures', 'speech-server.js');
  const child = spawn(process.execPath, [script, '--mode', 'standalone', '--port', String(port)], {stdio: ['ignore', 'pipe', 'inherit']});
  await new Promise((r, j) => {
    child.stdout.on('data', (d) => String(d).includes('SORVANE_LISTENING') && r());
    child.on('exit', (code) => j(new Error(`speech server ended: ${code}`)));
  });
  return {endpoint: `http://127.0.0.1:${port}`, stop: () => child.kill()};
}

async function openSettings(endpoint) {
  const opened = await openPage('index.html', {answers: {sidecar_state: {phase: 'healthy', endpoint, detail: null},
    autostart_state: {enabled: false, exe_path: '/usr/bin/sorvane'}, settings_update: true,
    update_state: {current_version: '0.3.119', form: 'dev'}, accessibility_status: {supported: false, trusted: true}}});
  await opened.page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  await opened.page.locator('[data-page="settings"]').click();
  return opened;
}

test('settings: a model download shows a progress bar that advances and ends installed', async () => {
  const server = await startSpeechServer();
  try {
    const {page, errors} = await openSettings(server.endpoint);
    const pack = page.locator('#sorvane-local-model-card .model-pack[data-model-id="whisper-base-en"]');
    await pack.waitFor();
    assert.equal(await pack.getAttribute('data-state'), 'absent');
    await pack.locator('.model-download').click();
    // Sampled in one step each time, so the number and the bar are read from the same render.
    const seen = [];
    for (let i = 0; i < 1200; i++) {
      const now = await pack.evaluate((el) => ({state: el.dataset.state, percent: el.querySelector('.model-percent')?.textContent ?? null,
        width: el.querySelector('.bar-fill')?.style.width ?? null}));
      if (now.state === 'ready') break;
      if (now.percent !== null && seen.at(-1)?.percent !== now.percent) seen.push(now);
      await page.waitForTimeout(50);
    }
    assert.equal(await pack.getAttribute('data-state'), 'ready', JSON.stringify(seen));
    const values = seen.map((s) => parseInt(s.percent, 10));
    assert.ok(values.length >= 2, JSON.stringify(seen));
    assert.deepEqual([...values].sort((a, b) => a - b), values, 'the bar only moves forward');
    assert.ok(seen.every((s) => s.width === s.percent), JSON.stringify(seen));
    await page.waitForFunction(() => document.querySelector('#sorvane-local-model-card .model-in-use')?.textContent.includes('whisper-base-en'));
    assert.equal(await pack.locator('.model-progress').count(), 0);
    assert.deepEqual(errors, []);
    await clearStorage(page);
    await page.close();
  } finally {
    server.stop();
  }
});

test('settings: a failed probe shows its reason; a typed API key is never logged', async () => {
  const server = await startSpeechServer();
  try {
    const {page, errors} = await openSettings(server.endpoint);
    const llm = page.locator('#set-llm');
    await llm.locator('.probe-run').click();
    const row = llm.locator('.probe-row');
    await row.waitFor();
    assert.equal(await row.locator('.probe-headline').textContent(), 'LLM authentication failed, check API key.');
    await row.locator('.probe-detail button').click();
    assert.equal(await row.locator('.probe-detail-text').textContent(), 'LLM_AUTH_FAIL: 401 Unauthorized: missing key');

    const key = 'sk-chromium-4d2f9e7a';
    await page.locator('#sv-llm-apikey').fill(key);
    await page.locator('#sv-llm-apikey').press('Tab');
    await row.waitFor({state: 'detached'});
    await llm.locator('.probe-run').click();
    await page.waitForFunction(() => document.querySelector('#set-llm .probe-headline')?.textContent === 'Connection OK');
    await page.waitForTimeout(400); // the queue's send and its log line
    assert.equal(await page.locator('#sv-llm-apikey').getAttribute('type'), 'password');
    const lines = (await calls(page, 'append_forensic')).map((a) => a.line);
    assert.ok(lines.length > 0);
    assert.ok(!lines.some((l) => l.includes(key)), lines.join('\n'));
    const sent = await calls(page, 'settings_update');
    assert.equal(sent.at(-1).value.api_key, key);
    assert.deepEqual(errors, []);
    await clearStorage(page);
    await page.close();
  } finally {
    server.stop();
  }
});
