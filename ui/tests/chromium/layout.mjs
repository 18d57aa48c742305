// The built pages in headless Chromium at the main window's opening size and at its minimum size
// (both read from the window's declaration), in English, German and Japanese: each page with its
// folds open, the timeline's data view, the diagnostics page, the pairing dialog with every fold
// open, and the capsule in each of its forms at the window size it asks the core for. Fails on
// content that overflows its box where nothing lets the user scroll to it, on buttons no one can
// reach, on a dialog whose own buttons leave the view, on a capsule row cut by its list, on select
// boxes and placeholders that clip their text, and on text whose colour does not stand 4.5:1
// against what it is drawn on (in the light and the dark theme).
// SORVANE_LAYOUT_SHOTS=<dir> keeps screenshots.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join, resolve} from 'node:path';
import {mkdirSync, readFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {execFileSync} from 'node:child_process';
import {openPages, standIn, declaredMainSizes} from './harness.mjs';

const pagesDir = resolve(process.argv[2] ?? join(import.meta.dirname, '..', '..', 'dist'));
const shots = process.env.SORVANE_LAYOUT_SHOTS;
let base, context, close, localServer;

// The local speech server's model status, as a fresh PC has it: a recommended pack, none downloaded.
// Served on loopback so that the setup card, the model notice and the routes' model notes show.
const MB = 1048576;
const modelSnap = (id) => ({state: 'absent', model_id: id, dir: `/m/${id}`, bytes_done: 0, bytes_total: 100 * MB,
  files_done: 0, files_total: 0, current_file: null, source: null, resumed_from_bytes: 0, disk_bytes: 0,
  rate_bytes_per_sec: null, error: null});
const MODEL_STATUS = {...modelSnap('sherpa-en'), models: [modelSnap('sherpa-en')], selected_by_lang: {},
  catalog: ['zh', 'en', 'de', 'ja'].map((l) => ({model_id: `sherpa-${l}`, spoken: [l], tier: 'recommended', loader: 'offline',
    license_class: 'osi', license: 'Apache-2.0', attribution: 'x', streaming: 'offline', bytes_total: 100 * MB})),
  spoken_langs: ['zh', 'en', 'de', 'ja'], models_root: {dir: '/m', default_dir: '/m', configured: false}, busy_model_id: null,
  in_use_model_ids: []};

before(async () => {
  if (shots) mkdirSync(shots, {recursive: true});
  ({base, context, close} = await openPages(pagesDir, 'sorvane-chromium-layout-'));
  localServer = createServer((req, res) => {
    const headers = {'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json'};
    if (new URL(req.url, 'http://x').pathname === '/api/stt/model/status') res.writeHead(200, headers).end(JSON.stringify(MODEL_STATUS));
    else res.writeHead(404, headers).end('{}');
  });
  await new Promise((r) => localServer.listen(0, '127.0.0.1', r));
  ANSWERS.sidecar_state.endpoint = `http://127.0.0.1:${localServer.address().port}`;
});

after(async () => {
  await close?.();
  localServer?.close();
});

const SOURCE = join(import.meta.dirname, '..', '..', '..');

const SIZES = declaredMainSizes();
const LOCALES = ['en', 'de', 'ja'];

// A loopback endpoint and dropped addresses open the dialog's address fold with the most to show.
const ANSWERS = {offline_state: {offline: false}, connection_snapshot: [], append_forensic: null,
  'plugin:window|is_maximized': false, sidecar_state: {phase: 'healthy', endpoint: 'http://127.0.0.1:41879'},
  cloud_status: {endpoint: '', key_set: false, readiness: 'no_key'},
  list_paired_mobiles: {rows: [{pairing_id: 'p1', mobile_name: 'Pixel 8 Pro of a person with a long name', online: true,
    channel: 'lan', paired_at: '2026-01-01T00:00:00Z'}], unreachable: []},
  settings_list: [], capsule_resize: null,
  pairing_code: {short_code: '482913', endpoint: 'http://127.0.0.1:41879', pc_name: 'Desk', connected: true, mobiles: 1,
    lan_candidates: ['192.168.1.20', '100.64.0.5', '10.0.0.7', '172.16.4.2', '169.254.3.3'], expires_in_ms: 300000,
    machine_uid: 'pc-1', lan_endpoint: 'http://127.0.0.1:41879', lan_tls_fp: 'AB:CD', pcid: null, node: null, channel: 'lan'}};

async function open(file, locale, size, theme = 'light', clock = false) {
  const page = await context.newPage();
  if (clock) await page.clock.install();
  await page.setViewportSize(size);
  await page.addInitScript(([l, t]) => {
    if (location.protocol !== 'http:') return;
    localStorage.setItem('sorvane.ui.locale.prompt', 'settled');
    localStorage.setItem('sorvane.ui.locale', l);
    localStorage.setItem('sorvane.ui.theme', t);
  }, [locale, theme]);
  await page.addInitScript(standIn, {label: file === 'capsule.html' ? 'capsule' : 'main', answers: ANSWERS});
  await page.goto(`${base}/${file}`);
  return page;
}

// Everything a user cannot see or reach, each as "what: where".
function findFaults() {
  const faults = [];
  const name = (el) => {
    const id = el.id ? `#${el.id}` : '';
    const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
    return `${el.tagName.toLowerCase()}${id}${cls} "${(el.textContent ?? '').trim().slice(0, 40)}"`;
  };
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  for (const el of document.body.querySelectorAll('*')) {
    if (!shown(el) || el.closest('svg') || ['INPUT', 'TEXTAREA', 'SELECT', 'IMG', 'CANVAS'].includes(el.tagName)) continue;
    const st = getComputedStyle(el);
    // A box that clips (or lets spill) its text without the means to scroll to it, and without an
    // ellipsis that says so.
    const clipsX = !['auto', 'scroll'].includes(st.overflowX) && st.textOverflow !== 'ellipsis';
    const clipsY = !['auto', 'scroll'].includes(st.overflowY);
    if (clipsX && el.scrollWidth > el.clientWidth + 1 && st.display !== 'inline') faults.push(`overflows its width by ${el.scrollWidth - el.clientWidth}px: ${name(el)}`);
    if (clipsY && st.overflowY !== 'visible' && el.scrollHeight > el.clientHeight + 1) faults.push(`overflows its height by ${el.scrollHeight - el.clientHeight}px: ${name(el)}`);
  }
  // A select box shows its chosen option whole: a copy of it holding only that option, as wide as
  // its text asks, is no wider than the box.
  for (const sel of document.querySelectorAll('select')) {
    if (!shown(sel) || sel.selectedIndex < 0) continue;
    const probe = sel.cloneNode(false);
    probe.appendChild(sel.options[sel.selectedIndex].cloneNode(true));
    Object.assign(probe.style, {width: 'auto', minWidth: '0', maxWidth: 'none', position: 'absolute', visibility: 'hidden'});
    sel.parentElement.appendChild(probe);
    const need = probe.getBoundingClientRect().width;
    probe.remove();
    const have = sel.getBoundingClientRect().width;
    if (need > have + 1) faults.push(`select clips its choice (${Math.round(need)}px in ${Math.round(have)}px): "${sel.options[sel.selectedIndex].text}"`);
  }
  // Every button can be brought into the viewport.
  for (const b of document.querySelectorAll('button')) {
    if (!shown(b)) continue;
    b.scrollIntoView({block: 'nearest', inline: 'nearest'});
    const r = b.getBoundingClientRect();
    if (r.left < -1 || r.top < -1 || r.right > innerWidth + 1 || r.bottom > innerHeight + 1) faults.push(`unreachable button: ${name(b)}`);
  }
  // A placeholder fits its field.
  const ctx = document.createElement('canvas').getContext('2d');
  for (const i of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    if (!shown(i) || !i.placeholder) continue;
    const st = getComputedStyle(i);
    ctx.font = `${st.fontStyle} ${st.fontWeight} ${st.fontSize} ${st.fontFamily}`;
    const room = i.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
    const need = ctx.measureText(i.placeholder).width;
    if (need > room + 1) faults.push(`placeholder clipped (${Math.round(need)}px in ${Math.round(room)}px): input "${i.placeholder}"`);
  }
  return faults;
}

// Every shown text against what it is drawn on: two pixels, one under a glyph and one beside it,
// painted from the page's own background down through the backgrounds of the text's ancestors,
// each element with an opacity below 1 blended as a group over what lies under it, as the browser
// does. WCAG's relative luminance; every text is held to 4.5:1 (AA for normal text).
function findContrastFaults() {
  const faults = [];
  const parse = (c) => {
    let m = c.match(/^rgba?\(([\d.]+),?\s*([\d.]+),?\s*([\d.]+)(?:\s*[,/]\s*([\d.]+%?))?\)$/);
    if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : m[4].endsWith('%') ? parseFloat(m[4]) / 100 : +m[4]];
    m = c.match(/^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)$/);
    if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]];
    throw new Error(`unread colour ${c}`);
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const hex = (c) => `#${c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')}`;
  // The capsule's page is transparent over the desktop; what it draws on is its card.
  const page = over(parse(getComputedStyle(document.body).backgroundColor),
    over(parse(getComputedStyle(document.documentElement).backgroundColor), [255, 255, 255, 1]));
  const paint = (chain, i, under, text) => {
    if (i === chain.length) return text ? over(text, under) : under;
    const st = getComputedStyle(chain[i]);
    const inner = paint(chain, i + 1, over(parse(st.backgroundColor), under), text);
    const op = +st.opacity;
    return op >= 1 ? inner : over([inner[0], inner[1], inner[2], op], under);
  };
  const seen = new Set();
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.textContent.trim() !== '' && n.parentElement && !seen.has(n.parentElement)) {
      seen.add(n.parentElement);
      texts.push(n.parentElement);
    }
  }
  for (const f of document.querySelectorAll('input, select, textarea')) if ((f.value ?? '') !== '') texts.push(f);
  for (const el of texts) {
    if (el.closest('svg, script, style, option, optgroup') || el.closest('[hidden]')) continue;
    const r = el.getBoundingClientRect();
    const st = getComputedStyle(el);
    if (r.width === 0 || r.height === 0 || st.visibility === 'hidden' || st.fontFamily.includes('Emoji')) continue;
    const chain = [];
    for (let e = el; e && e !== document.documentElement && e !== document.body; e = e.parentElement) chain.unshift(e);
    if (chain.some((e) => getComputedStyle(e).opacity === '0')) continue;
    const under = paint(chain, 0, page, null);
    const shown = paint(chain, 0, page, parse(st.color));
    const k = ratio(shown, under);
    if (k < 4.5) {
      faults.push(`contrast ${k.toFixed(2)}:1 (${hex(shown)} on ${hex(under)}): ${el.tagName.toLowerCase()}` +
        `${typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : ''}` +
        ` "${(el.value || el.textContent || '').trim().slice(0, 40)}"`);
    }
  }
  return faults;
}

async function check(page, what) {
  await page.waitForTimeout(50); // one frame for the layout after the last click
  if (shots) await page.screenshot({path: join(shots, `${what.replace(/[^\w-]+/g, '_')}.png`)});
  const contrast = await page.evaluate(findContrastFaults);
  const faults = await page.evaluate(findFaults);
  return [...contrast, ...faults].map((f) => `${what}: ${f}`);
}

// Opens every fold of what is shown: closed <details>, and toggles that say they are closed.
async function openFolds(page, scope) {
  await page.evaluate((s) => {
    const root = document.querySelector(s);
    for (const d of root.querySelectorAll('details:not([open])')) d.open = true;
    for (const b of root.querySelectorAll('button[aria-expanded="false"]')) b.click();
  }, scope);
}

// Timeline rows in each state a row shows: typed, buffered, failed, uncertain.
const ROWS = [
  {id: 'r1', output_text: 'Typed into the editor as it was said', status: 'injected', mode: 'realtime', focus_evidence: 'editable'},
  {id: 'r2', output_text: 'Kept for later: the window refused the text', status: 'cached', mode: 'translate',
    cached_cause: 'INJECT_TARGET_ELEVATED', source_text: 'Für später aufbewahrt'},
  {id: 'r3', output_text: 'Nothing was typed', status: 'failed', mode: 'organize', cached_cause: 'INJECT_FOCUS_LOST'},
  {id: 'r4', output_text: 'Perhaps typed', status: 'cached', mode: 'realtime', cached_cause: 'INJECT_SUBMISSION_UNCERTAIN',
    control_outcome: 'submission_uncertain'},
].map((r, i) => ({...r, created_at: new Date(Date.UTC(2026, 0, 2, 9, i)).toISOString(), device_label: 'Pixel 8 Pro',
  target: {window_title: 'Notes — a document', process_name: 'notes'}}));

// The dialog's own buttons are in view as it opens and after its content is scrolled to the end.
function footInView() {
  const modal = document.querySelector('.pairing-modal');
  const faults = [];
  const look = (when) => {
    const box = modal.getBoundingClientRect();
    for (const b of modal.querySelectorAll('.modal-foot button')) {
      const r = b.getBoundingClientRect();
      const inside = (a) => r.top >= a.top - 1 && r.bottom <= a.bottom + 1 && r.left >= a.left - 1 && r.right <= a.right + 1;
      if (!inside(box) || !inside({top: 0, left: 0, bottom: innerHeight, right: innerWidth})) {
        faults.push(`dialog button out of view ${when}: "${b.textContent.trim()}"`);
      }
    }
  };
  look('as opened');
  for (const el of [modal, ...modal.querySelectorAll('*')]) el.scrollTop = el.scrollHeight;
  look('at the end of its content');
  for (const el of [modal, ...modal.querySelectorAll('*')]) el.scrollTop = 0;
  return faults;
}

async function mainWindow(locale, size, theme) {
  const faults = [];
  const page = await open('index.html', locale, size, theme);
  const at = `${locale} ${theme} ${size.width}x${size.height}`;
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  await page.evaluate((rows) => {
    const d = window.__SORVANE__.__dispatch;
    d('sorvane://connection', {channel: 'lan', connected: true, registered: true, mobiles: 1, primary: true});
    for (const item of rows) d('sorvane://history-updated', {channel: 'lan', item});
  }, ROWS);
  for (const p of ['devices', 'timeline', 'settings']) {
    await page.locator(`[data-page="${p}"]`).click();
    await page.waitForSelector(`#page-${p}`, {state: 'visible'});
    if (p === 'devices') {
      await page.locator('.service-line').click();
      await page.locator('#page-devices .lan-address ~ button.link, #page-devices button.link:has-text("▸")').first().click().catch(() => {});
    }
    if (p === 'settings') await page.waitForSelector('#page-settings .route-note .warn');
    await openFolds(page, `#page-${p}`);
    faults.push(...await check(page, `${at} ${p}`));
    if (p === 'timeline') {
      // The data view, every fold open; clearing pictures when there are none shows the danger
      // button disabled.
      await page.locator('#page-timeline .tl-views .chip').nth(1).click();
      await page.waitForSelector('#page-timeline .tl-data');
      await openFolds(page, '#page-timeline');
      await page.locator('#page-timeline [data-kind="images"]').click();
      await page.waitForSelector('#page-timeline .btn.danger.tl-clear-btn:disabled');
      faults.push(...await check(page, `${at} timeline data`));
      await page.locator('#page-timeline .tl-views .chip').nth(0).click();
    }
  }
  await page.locator('.status-foot').click();
  await page.waitForSelector('#page-diag');
  await openFolds(page, '#page-diag');
  faults.push(...await check(page, `${at} diagnostics`));
  // The pairing dialog, every fold open.
  await page.locator('[data-page="devices"]').click();
  await page.locator('#page-devices .btn.primary').first().click();
  const dialog = page.locator('.pairing-modal');
  await dialog.waitFor();
  await page.waitForSelector('.pairing-modal .qr-web');
  if (await page.locator('.pairing-modal .pair-addr-list').count() === 0) await page.locator('.pairing-modal .pair-addr > button.link').click();
  await page.waitForSelector('.pairing-modal .pair-addr-list');
  await page.locator('#legacy-qr-toggle').click();
  await page.waitForSelector('.pairing-modal .qr-app');
  faults.push(...(await page.evaluate(footInView)).map((f) => `${at} pairing: ${f}`));
  faults.push(...await check(page, `${at} pairing`));
  await page.close();
  return faults;
}

for (const locale of LOCALES) {
  test(`main window pages and the pairing dialog fit in ${locale}`, async () => {
    const faults = [];
    for (const size of SIZES) faults.push(...await mainWindow(locale, size, 'light'));
    assert.deepEqual(faults, []);
  });
}

test('main window pages and the pairing dialog read in the dark theme', async () => {
  assert.deepEqual(await mainWindow('en', SIZES[1], 'dark'), []);
});

// Two recent rows with all a row can show beside its text: a mode badge, time, sender, the
// uncertain mark, the source toggle, copy and re-inject.
const CAPSULE_ROWS = [
  {id: 'c1', output_text: 'The second sentence of the morning, long enough to run out of its room', status: 'cached',
    mode: 'translate', control_outcome: 'submission_uncertain', source_text: 'Der zweite Satz des Morgens'},
  {id: 'c2', output_text: 'Good morning, this is the first sentence', status: 'injected', mode: 'realtime',
    source_text: 'Guten Morgen, das ist der erste Satz'},
].map((r, i) => ({...r, created_at: new Date(Date.UTC(2026, 0, 2, 9, i)).toISOString(), device_label: 'Pixel 8 Pro'}));

// Picture rows beside text rows (listed newest first, as the capsule shows them): a thumbnail, a
// picture without one, a picture kept only as its thumbnail; five rows make the list scroll.
const THUMB = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const picture = (id, extra) => ({id, output_text: 'A whiteboard photographed after the meeting, with notes', entry_type: 'image',
  status: 'injected', mode: 'realtime', thumb_b64: THUMB, full_image: true, ...extra});
const [P1, P2, P3] = [picture('p1'), picture('p2', {full_image: false}), picture('p3', {thumb_b64: undefined})];
const [T1, T2] = CAPSULE_ROWS;
const RECENT_MIXES = [
  ['a picture above a text row', [P1, T1]],
  ['a text row above a picture', [T2, P1]],
  ['two pictures', [P2, P3]],
  ['five rows', [P1, T1, P3, T2, P2]],
].map(([what, rows]) => [what, rows.map((r, i) => ({...r, created_at: new Date(Date.UTC(2026, 0, 2, 10, 9 - i)).toISOString(),
  device_label: 'Pixel 8 Pro'}))]);

// The first two rows of the recent list lie whole inside the list's box before it is scrolled, and
// a list of two rows does not scroll at all.
function rowsWhole() {
  const list = document.querySelector('.capsule-recent');
  list.scrollTop = 0;
  const box = list.getBoundingClientRect();
  const faults = [];
  for (const li of [...list.children].slice(0, 2)) {
    const r = li.getBoundingClientRect();
    if (r.top < box.top - 1 || r.bottom > box.bottom + 1) faults.push(`recent row cut by its list: "${li.textContent.trim().slice(0, 40)}"`);
  }
  if (list.children.length <= 2 && list.scrollHeight > list.clientHeight + 1) faults.push(`recent list scrolls by ${list.scrollHeight - list.clientHeight}px for ${list.children.length} rows`);
  return faults;
}

// The capsule's engine (WebKitGTK) draws a scrollbar over the content it scrolls, 13 px wide while
// the pointer is on it, as this headless Chromium (its scrollbars hidden) gives it no room either:
// a list that scrolls keeps that lane at its right free of its rows' buttons. A scrollbar that
// takes room of its own widens the lane by that room.
function scrollbarLaneFree() {
  const list = document.querySelector('.capsule-recent');
  if (list.scrollHeight <= list.clientHeight + 1) return [];
  const st = getComputedStyle(list);
  const borders = parseFloat(st.borderLeftWidth) + parseFloat(st.borderRightWidth);
  const room = list.offsetWidth - list.clientWidth - borders;
  const limit = list.getBoundingClientRect().right - parseFloat(st.borderRightWidth) - room - 13;
  return [...list.querySelectorAll('button')].filter((b) => b.getBoundingClientRect().right > limit + 0.5)
    .map((b) => `the list's scrollbar is drawn over the button "${b.title}" (${Math.round(b.getBoundingClientRect().right - limit)}px)`);
}

// The header keeps each of its parts on one line and leaves the target pill room to be read.
function headWhole() {
  const faults = [];
  for (const el of document.querySelectorAll('.capsule-head > *')) {
    const r = el.getBoundingClientRect();
    if (r.height > 30) faults.push(`header part wraps (${Math.round(r.height)}px high): "${el.textContent.trim()}"`);
  }
  const target = document.querySelector('.capsule-target').getBoundingClientRect().width;
  if (target < 60) faults.push(`target pill squeezed to ${Math.round(target)}px`);
  return faults;
}

// The card lies inside the window, and what it shows reaches down to its foot.
function cardFits(maxGap) {
  const card = document.querySelector('.capsule-card');
  const box = card.getBoundingClientRect();
  const faults = [];
  if (box.bottom > innerHeight + 0.5 || box.top < -0.5) faults.push(`card ${Math.round(box.top)}..${Math.round(box.bottom)} outside the window of ${innerHeight}px`);
  const bottom = Math.max(...[...card.children].map((c) => c.getBoundingClientRect().bottom));
  if (box.bottom - bottom > maxGap) faults.push(`${Math.round(box.bottom - bottom)}px empty under the content`);
  return faults;
}

async function capsuleForms(locale, theme) {
  const faults = [];
  const capsule = await open('capsule.html', locale, {width: 560, height: 140}, theme, true);
  const at = `${locale} ${theme} capsule`;
  const send = (name, payload) => capsule.evaluate(([n, p]) => window.__SORVANE__.__dispatch(n, p), [name, payload]);
  // The window takes the size the page asks for with capsule_resize, as the core gives it.
  const windowSize = async () => {
    await capsule.clock.runFor(300);
    const size = await capsule.evaluate(() => window.__calls.filter((c) => c.name === 'capsule_resize').at(-1)?.args);
    assert.ok(size, 'the capsule asked for no window size');
    await capsule.setViewportSize({width: size.width, height: size.height});
  };
  const form = async (name) => {
    await capsule.clock.runFor(300);
    await capsule.waitForSelector(`.capsule-card[data-form="${name}"]`);
    await windowSize();
  };
  await capsule.waitForSelector('.capsule-card');
  await send('sorvane://connection', {channel: 'lan', connected: true, registered: true, mobiles: 1, primary: true, room_uuid: 'room-1'});
  await form('idle');
  faults.push(...(await capsule.evaluate(headWhole)).map((f) => `${at} idle: ${f}`));
  faults.push(...await check(capsule, `${at} idle`));
  for (const item of CAPSULE_ROWS) await send('sorvane://history-updated', {channel: 'lan', item});
  await form('idle_with_history');
  faults.push(...(await capsule.evaluate(rowsWhole)).map((f) => `${at} idle with history: ${f}`));
  faults.push(...(await capsule.evaluate(cardFits, 8)).map((f) => `${at} idle with history: ${f}`));
  faults.push(...(await capsule.evaluate(headWhole)).map((f) => `${at} idle with history: ${f}`));
  faults.push(...await check(capsule, `${at} idle with history`));
  let shown = CAPSULE_ROWS;
  for (const [what, rows] of RECENT_MIXES) {
    for (const {id} of shown) await send('sorvane://history-deleted', {channel: 'lan', id});
    for (const item of [...rows].reverse()) await send('sorvane://history-updated', {channel: 'lan', item});
    shown = rows;
    await capsule.waitForFunction((n) => document.querySelectorAll('.capsule-recent > li').length === n, rows.length);
    await form('idle_with_history');
    const where = `${at} recent rows, ${what}`;
    faults.push(...(await capsule.evaluate(rowsWhole)).map((f) => `${where}: ${f}`));
    faults.push(...(await capsule.evaluate(scrollbarLaneFree)).map((f) => `${where}: ${f}`));
    faults.push(...(await capsule.evaluate(cardFits, 8)).map((f) => `${where}: ${f}`));
    faults.push(...await check(capsule, where));
  }

  await capsule.locator('.capsule-dot').click();
  await capsule.waitForSelector('.capsule-drawer');
  await windowSize();
  faults.push(...(await capsule.evaluate(cardFits, 1000)).map((f) => `${at} drawer: ${f}`));
  faults.push(...(await capsule.evaluate(rowsWhole)).map((f) => `${at} drawer: ${f}`));
  const drawer = await capsule.evaluate(() => {
    const d = document.querySelector('.capsule-drawer');
    return d.scrollHeight - d.clientHeight;
  });
  if (drawer > 1) faults.push(`${at} drawer: its rows scroll by ${drawer}px`);
  faults.push(...await check(capsule, `${at} drawer`));
  await capsule.locator('.capsule-dot').click();

  await send('sorvane://audio-start', {mode: 'realtime'});
  await send('sorvane://stt-final', {segment_idx: 0, text: 'Guten Morgen', is_segment: true});
  await send('sorvane://stt-interim', {segment_idx: 1, text: 'wie geht es dir heute'});
  await form('speaking');
  faults.push(...(await capsule.evaluate(cardFits, 24)).map((f) => `${at} listening: ${f}`));
  faults.push(...await check(capsule, `${at} listening`));

  await send('sorvane://inject-result', {ok: true, mode: 'sendinput', row_id: 'c3', channel: 'lan', focus_evidence: 'editable',
    inject_target: {window_title: 'Notes — a document with a long title'}});
  await form('just_injected');
  faults.push(...await check(capsule, `${at} typed`));

  for (const [what, result] of [
    ['buffered', {ok: false, mode: 'cached', error: 'INJECT_TARGET_ELEVATED'}],
    ['uncertain', {ok: false, mode: 'sendinput', error: 'INJECT_SUBMISSION_UNCERTAIN'}],
    ['failed', {ok: false, mode: 'sendinput', error: 'INJECT_FOCUS_LOST'}],
  ]) {
    await capsule.clock.runFor(2000);
    await send('sorvane://audio-start', {mode: 'realtime'});
    await form('speaking');
    await send('sorvane://inject-result', {...result, row_id: 'c4', channel: 'lan', inject_target: {window_title: 'Notes'}});
    await form('inject_failed');
    faults.push(...await check(capsule, `${at} ${what}`));
  }
  await capsule.close();
  return faults;
}

test('the capsule shows each of its forms whole at its window heights in every language', async () => {
  const faults = [];
  for (const locale of LOCALES) faults.push(...await capsuleForms(locale, 'light'));
  faults.push(...await capsuleForms('en', 'dark'));
  assert.deepEqual(faults, []);
});

// The ellipsis of the texts (and of clipped lines) comes from a font the pages name, installed by
// the install script's run packages: without one the glyph is whatever the system falls back to.
test('the pages name a font that draws the ellipsis itself and that the install script installs', async () => {
  const script = readFileSync(join(SOURCE, 'scripts', 'install-deps.sh'), 'utf8');
  const runList = script.match(/RUN_PACKAGES=\(([\s\S]*?)\n\)/);
  assert.ok(runList, 'RUN_PACKAGES not found in install-deps.sh');
  const runPackages = new Set(runList[1].replace(/#.*$/gm, '').split(/\s+/).filter(Boolean));
  for (const file of ['index.html', 'capsule.html']) {
    const page = await open(file, 'en', {width: 800, height: 600});
    await page.waitForSelector('body');
    const drawing = await page.evaluate(() => {
      const ctx = document.createElement('canvas').getContext('2d');
      const width = (text, font) => { ctx.font = font; return ctx.measureText(text).width; };
      const generic = /^(serif|sans-serif|monospace|cursive|fantasy|system-ui|ui-\w+|math|emoji|fangsong)$/;
      const families = getComputedStyle(document.body).fontFamily.split(',').map((f) => f.trim().replace(/^["']|["']$/g, ''));
      // A family is there when it changes the width of a sample against two different fallbacks;
      // it draws "…" itself when the two fallbacks, which differ on "…", give the same width.
      const sample = 'mmmmmmmmmmlli0WQ';
      return families.filter((f) => !generic.test(f)).filter((f) => {
        const present = width(sample, `72px "${f}", monospace`) !== width(sample, '72px monospace')
          || width(sample, `72px "${f}", serif`) !== width(sample, '72px serif');
        const ownGlyph = width('\u2026', '72px monospace') !== width('\u2026', '72px serif')
          && width('\u2026', `72px "${f}", monospace`) === width('\u2026', `72px "${f}", serif`);
        return present && ownGlyph;
      });
    });
    await page.close();
    const packages = drawing.map((family) => {
      const font = execFileSync('fc-match', ['-f', '%{file}', family], {encoding: 'utf8'});
      return execFileSync('dpkg-query', ['-S', font], {encoding: 'utf8'}).split(':')[0].trim();
    });
    assert.ok(packages.some((p) => runPackages.has(p)),
      `${file}: the fonts that draw "…" (${drawing.join(', ') || 'none'}) come from ${packages.join(', ') || 'no package'}, none of them installed by the run packages`);
  }
});

// Every tinted message band of the main window brought onto the screen, in the light and the dark
// theme, for the contrast check above to measure its text against the band's tint composited over
// what lies behind it: on the timeline the storage warning, the re-inject failure, the copy
// failure, "Nothing to copy", "Copied", and the picture zoom's caption on its backdrop; in the data
// view the clear card's warnings, its confirmation and its "Deleted" note; on the devices page a
// newly paired phone's flash; and the crash banner over all of it.
const BAND_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const BAND_ROWS = [
  {id: 't1', output_text: 'First line of the morning', status: 'injected', mode: 'realtime', focus_evidence: 'editable'},
  {id: 't2', output_text: 'Second line', status: 'injected', mode: 'realtime'},
  // Its full picture is a JPEG, which only the core can copy: the stand-in refuses, and the copy fails.
  {id: 'p1', output_text: 'The whiteboard', entry_type: 'image', thumb_b64: BAND_PNG, full_image: true, status: 'injected'},
  {id: 'p2', output_text: 'A sketch', entry_type: 'image', thumb_b64: BAND_PNG, status: 'injected'},
].map((r, i) => ({...r, created_at: new Date(Date.UTC(2026, 0, 2, 9, i)).toISOString()}));

// What the style sheet promises of its text colours, wherever they are shown: 4.5:1 against the
// page, the panels and the badges' --line.
function textColourFaults() {
  const probe = document.createElement('span');
  document.body.appendChild(probe);
  const rgb = (name) => {
    probe.style.color = `var(${name})`;
    return getComputedStyle(probe).color.match(/[\d.]+/g).slice(0, 3).map(Number);
  };
  const lum = (c) => {
    const [r, g, b] = c.map((v) => {
      const x = v / 255;
      return x <= 0.04045 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const faults = [];
  for (const text of ['--text', '--muted', '--ok-text', '--warn-text', '--bad-text', '--link']) {
    for (const under of ['--bg', '--panel', '--line']) {
      const [hi, lo] = [lum(rgb(text)), lum(rgb(under))].sort((a, b) => b - a);
      const k = (hi + 0.05) / (lo + 0.05);
      if (k < 4.5) faults.push(`contrast ${k.toFixed(2)}:1: ${text} on ${under}`);
    }
  }
  probe.remove();
  return faults;
}

async function tintedBands(theme) {
  const faults = [];
  const page = await open('index.html', 'en', SIZES[0], theme);
  const at = `en ${theme} bands`;
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  faults.push(...(await page.evaluate(textColourFaults)).map((f) => `${at} text colours: ${f}`));
  await page.evaluate((rows) => {
    // The timeline's own keys refuse every write, as a full storage does.
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      if (String(key).startsWith('sorvane.history.')) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      return set.call(this, key, value);
    };
    window.__answers.timeline_image = 'data:image/jpeg;base64,/9j/AAAA';
    const d = window.__SORVANE__.__dispatch;
    d('sorvane://connection', {channel: 'lan', connected: true, registered: true, mobiles: 1, primary: true});
    for (const item of rows) d('sorvane://history-updated', {channel: 'lan', item});
  }, BAND_ROWS);
  const card = (id) => page.locator(`#page-timeline .tl-card[data-key="lan:${id}"]`);
  await page.locator('[data-page="timeline"]').click();
  await page.waitForSelector('#page-timeline .tl-store-failed');
  await card('t1').locator('.tl-op-reinject').click();
  await page.waitForSelector('#page-timeline .tl-fail');
  await card('p1').locator('.tl-op-copy').click();
  await page.waitForSelector('#page-timeline .tl-copy-error');
  await page.locator('#page-timeline .tl-select').click();
  await card('p2').click();
  await page.locator('#page-timeline .tl-sel-copy').click();
  await page.waitForSelector('#page-timeline .tl-batch.warn');
  faults.push(...await check(page, `${at} timeline warnings`));
  await card('t1').click();
  await page.locator('#page-timeline .tl-sel-copy').click();
  await page.waitForSelector('#page-timeline .tl-batch.ok');
  faults.push(...await check(page, `${at} timeline copied`));
  await page.locator('#page-timeline .tl-select').click();
  await card('p2').locator('.tl-thumb').dblclick();
  await page.waitForSelector('#page-timeline .tl-zoom');
  faults.push(...await check(page, `${at} picture zoom`));
  await page.keyboard.press('Escape');
  await page.waitForSelector('#page-timeline .tl-zoom', {state: 'detached'});

  await page.locator('#page-timeline .tl-views .chip').nth(1).click();
  await page.waitForSelector('#page-timeline .tl-data');
  await openFolds(page, '#page-timeline');
  await page.locator('#page-timeline [data-window="all"]').click();
  await page.waitForSelector('#page-timeline .tl-clear-btn:not(:disabled)');
  await page.locator('#page-timeline .tl-clear-btn').click();
  await page.waitForSelector('#page-timeline .tl-clear-confirm');
  faults.push(...await check(page, `${at} clear confirmation`));
  // From here the page's time stands still, so that the "Deleted" note and the phone's flash
  // stay on the screen until they are measured. The clock is the browser context's: it flows
  // again before the next page opens.
  await page.clock.install();
  try {
    await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 5000);
    faults.push(...await clearedAndPaired(page, at));
  } finally {
    await page.clock.resume();
  }
  await page.close();
  return faults;
}

async function clearedAndPaired(page, at) {
  const faults = [];
  await page.locator('#page-timeline .tl-clear-ok').click();
  await page.waitForSelector('#page-timeline .tl-clear .tl-batch.ok');
  faults.push(...await check(page, `${at} cleared`));

  // A second phone pairs while the dialog is open: the dialog closes after a second and the new
  // phone's line flashes.
  await page.locator('[data-page="devices"]').click();
  await page.locator('#add-phone').click();
  await page.waitForSelector('.pairing-modal');
  await page.evaluate(() => {
    window.__answers.list_paired_mobiles = {rows: [...window.__answers.list_paired_mobiles.rows,
      {pairing_id: 'p2', mobile_name: 'Tablet', online: true, channel: 'lan', paired_at: '2026-01-02T00:00:00Z',
        last_seen_at: '2026-01-02T00:00:00Z'}], unreachable: []};
    window.__SORVANE__.__dispatch('sorvane://connection', {channel: 'lan', connected: true, registered: true, mobiles: 2, primary: true});
  });
  await page.waitForSelector('.pairing-modal .pair-success');
  await page.clock.runFor(1000);
  await page.waitForSelector('#page-devices .pairing-line.flash');
  await page.evaluate(() => window.dispatchEvent(new ErrorEvent('error', {message: 'a fault for the banner', error: new Error('a fault for the banner')})));
  await page.waitForSelector('#sv-crash-banner');
  faults.push(...await check(page, `${at} paired flash and crash banner`));
  return faults;
}

test('every tinted message band reads at 4.5:1 against its tint, in the light and the dark theme', async () => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: base});
  const faults = [];
  for (const theme of ['light', 'dark']) faults.push(...await tintedBands(theme));
  assert.deepEqual(faults, []);
});
