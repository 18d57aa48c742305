// The built pages in headless Chromium at the main window's opening size and at its minimum size
// (both read from the window's declaration), in English, German and Japanese: each page with its
// folds open, the pairing dialog with every fold open, and the capsule while listening. Fails on
// content that overflows its box where nothing lets the user scroll to it, on buttons no one can
// reach, and on placeholders clipped by their input. SORVANE_LAYOUT_SHOTS=<dir> keeps screenshots.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join, resolve} from 'node:path';
import {mkdirSync, readFileSync} from 'node:fs';
import {execFileSync} from 'node:child_process';
import {openPages} from './harness.mjs';

const pagesDir = resolve(process.argv[2] ?? join(import.meta.dirname, '..', '..', 'dist'));
const shots = process.env.SORVANE_LAYOUT_SHOTS;
let base, context, close;

before(async () => {
  if (shots) mkdirSync(shots, {recursive: true});
  ({base, context, close} = await openPages(pagesDir, 'sorvane-chromium-layout-'));
});

after(async () => {
  await close?.();
});

const SOURCE = join(import.meta.dirname, '..', '..', '..');

// The main window's opening and minimum sizes, as the program declares them.
function declaredSizes() {
  const text = readFileSync(join(SOURCE, 'src', 'shell', 'context.cpp'), 'utf8');
  const field = (name) => {
    const m = text.match(new RegExp(`\\bmain\\.${name} = (\\d+);`));
    assert.ok(m, `main.${name} not found in context.cpp`);
    return Number(m[1]);
  };
  return [{width: field('width'), height: field('height')}, {width: field('min_width'), height: field('min_height')}];
}
const SIZES = declaredSizes();
const LOCALES = ['en', 'de', 'ja'];

function standIn({label, answers}) {
  const listeners = new Map();
  window.__answers = answers;
  const bridge = {
    label,
    invoke(name) {
      if (Object.prototype.hasOwnProperty.call(window.__answers, name)) return Promise.resolve(window.__answers[name]);
      return Promise.reject(`Command ${name} not found`);
    },
    emit(name, payload) { bridge.__dispatch(name, payload); return Promise.resolve(null); },
    listen(name, cb) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(cb);
      return () => listeners.get(name).delete(cb);
    },
    __dispatch(name, payload) { for (const cb of [...(listeners.get(name) ?? [])]) cb({event: name, payload}); },
  };
  Object.defineProperty(window, '__SORVANE__', {value: Object.freeze(bridge)});
}

// A loopback endpoint and dropped addresses open the dialog's address fold with the most to show.
const ANSWERS = {offline_state: {offline: false}, connection_snapshot: [], append_forensic: null,
  'plugin:window|is_maximized': false, sidecar_state: {phase: 'healthy', endpoint: 'http://127.0.0.1:41879'},
  cloud_status: {endpoint: '', key_set: false, readiness: 'no_key'},
  list_paired_mobiles: {rows: [{pairing_id: 'p1', mobile_name: 'Pixel 8 Pro of a person with a long name', online: true,
    channel: 'lan', paired_at: '2026-01-01T00:00:00Z'}], unreachable: []},
  settings_list: [],
  pairing_code: {short_code: '482913', endpoint: 'http://127.0.0.1:41879', pc_name: 'Desk', connected: true, mobiles: 1,
    lan_candidates: ['192.168.1.20', '100.64.0.5', '10.0.0.7', '172.16.4.2', '169.254.3.3'], expires_in_ms: 300000,
    machine_uid: 'pc-1', lan_endpoint: 'http://127.0.0.1:41879', lan_tls_fp: 'AB:CD', pcid: null, node: null, channel: 'lan'}};

async function open(file, locale, size) {
  const page = await context.newPage();
  await page.setViewportSize(size);
  await page.addInitScript((l) => {
    if (location.protocol !== 'http:') return;
    localStorage.setItem('sorvane.ui.locale.prompt', 'settled');
    localStorage.setItem('sorvane.ui.locale', l);
  }, locale);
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

async function check(page, what) {
  await page.waitForTimeout(50); // one frame for the layout after the last click
  if (shots) await page.screenshot({path: join(shots, `${what.replace(/[^\w-]+/g, '_')}.png`)});
  const faults = await page.evaluate(findFaults);
  return faults.map((f) => `${what}: ${f}`);
}

// Opens every fold of what is shown: closed <details>, and toggles that say they are closed.
async function openFolds(page, scope) {
  await page.evaluate((s) => {
    const root = document.querySelector(s);
    for (const d of root.querySelectorAll('details:not([open])')) d.open = true;
    for (const b of root.querySelectorAll('button[aria-expanded="false"]')) b.click();
  }, scope);
}

for (const locale of LOCALES) {
  test(`main window pages and the pairing dialog fit in ${locale}`, async () => {
    const faults = [];
    for (const size of SIZES) {
      const page = await open('index.html', locale, size);
      await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
      await page.evaluate(() => window.__SORVANE__.__dispatch('sorvane://connection',
        {channel: 'lan', connected: true, registered: true, mobiles: 1, primary: true}));
      for (const p of ['devices', 'timeline', 'settings']) {
        await page.locator(`[data-page="${p}"]`).click();
        await page.waitForSelector(`#page-${p}`, {state: 'visible'});
        if (p === 'devices') {
          await page.locator('.service-line').click();
          await page.locator('#page-devices .lan-address ~ button.link, #page-devices button.link:has-text("▸")').first().click().catch(() => {});
        }
        await openFolds(page, `#page-${p}`);
        faults.push(...await check(page, `${locale} ${size.width}x${size.height} ${p}`));
      }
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
      faults.push(...await check(page, `${locale} ${size.width}x${size.height} pairing`));
      await page.close();
    }
    assert.deepEqual(faults, []);
  });
}

test('the capsule while listening fills its card in every language', async () => {
  const faults = [];
  for (const locale of LOCALES) {
    const page = await open('capsule.html', locale, {width: 560, height: 220});
    await page.waitForSelector('.capsule-card');
    await page.evaluate(() => {
      const d = window.__SORVANE__.__dispatch;
      d('sorvane://connection', {channel: 'lan', connected: true, registered: true, mobiles: 1, primary: true});
      d('sorvane://audio-start', {mode: 'realtime'});
    });
    await page.waitForSelector('.capsule-card[data-form="speaking"]');
    faults.push(...await check(page, `${locale} capsule listening`));
    // What the card shows reaches down to its foot: no large empty band under the status line.
    const gap = await page.evaluate(() => {
      const card = document.querySelector('.capsule-card');
      const bottom = Math.max(...[...card.children].map((c) => c.getBoundingClientRect().bottom));
      return card.getBoundingClientRect().bottom - bottom;
    });
    if (gap > 24) faults.push(`${locale} capsule listening: ${Math.round(gap)}px empty under the content`);
    await page.close();
  }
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
