// The built devices page in headless Chromium (Debian's, driven by playwright-core) over a stand-in
// bridge of the window shell's shape: the pairing dialog's QR codes decode (with an independent QR
// reader) to the pairing links, outside texts stay text, and the sign-out confirmation expires on
// its own (the page's clock is faked).
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {join, resolve} from 'node:path';
import {openPages} from './harness.mjs';
import jsQR from 'jsqr';

const pagesDir = resolve(process.argv[2] ?? join(import.meta.dirname, '..', '..', 'dist'));
let base, context, close;

before(async () => {
  ({base, context, close} = await openPages(pagesDir, 'sorvane-chromium-devices-'));
});

after(async () => {
  await close?.();
});

// The stand-in bridge: answers from window.__answers, every call recorded in window.__calls.
function standIn(answers) {
  const listeners = new Map();
  window.__calls = [];
  window.__answers = answers;
  const bridge = {
    label: 'main',
    invoke(name, args) {
      window.__calls.push({name, args});
      if (Object.prototype.hasOwnProperty.call(window.__answers, name)) {
        const a = window.__answers[name];
        return Promise.resolve(typeof a === 'function' ? a(args) : a);
      }
      return Promise.reject(`Command ${name} not found`);
    },
    emit(name, payload) {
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

const LAN_VIEW = {short_code: '482913', endpoint: 'http://127.0.0.1:41879', pc_name: 'Desk <b>A</b>', connected: true, mobiles: 1,
  lan_candidates: ['192.168.1.20', '100.64.0.5', '<img src=x onerror=window.__pwned=1>'], expires_in_ms: 300000,
  machine_uid: 'pc-1', lan_endpoint: 'http://127.0.0.1:41879', lan_tls_fp: 'AB:CD', pcid: null, node: null, channel: 'lan'};

function baseAnswers(extra = {}) {
  return {offline_state: {offline: false}, connection_snapshot: [], append_forensic: null, 'plugin:window|is_maximized': false,
    sidecar_state: {phase: 'adopted_external', endpoint: 'http://127.0.0.1:41879', detail: null},
    cloud_status: {endpoint: '', key_set: false, readiness: 'no_key'},
    list_paired_mobiles: {rows: [{pairing_id: 'p1', mobile_name: 'Pixel <script>window.__pwned=2</script>\u0007', online: true,
      channel: 'lan', paired_at: '2026-01-01T00:00:00Z'}], unreachable: []},
    pairing_code: LAN_VIEW, settings_list: [], ...extra};
}

async function openPage(answers, {clock = false} = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (clock) await page.clock.install({time: new Date('2026-03-01T10:00:00Z')});
  await page.addInitScript(() => {
    if (location.protocol === 'http:') localStorage.setItem('sorvane.ui.locale.prompt', 'settled');
  });
  await page.addInitScript(standIn, answers);
  await page.goto(`${base}/index.html`);
  await page.waitForSelector('#page-devices');
  return {page, errors};
}

/** Decodes the QR code in an <img> of the page with jsQR, outside the page's own code. */
async function decodeQr(page, selector) {
  const {width, height, data} = await page.evaluate(async (sel) => {
    const img = document.querySelector(sel);
    await img.decode();
    // Drawn at its own size inside a white border, so the reader has a clear quiet zone.
    const pad = 16;
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth + 2 * pad;
    canvas.height = img.naturalHeight + 2 * pad;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.drawImage(img, pad, pad);
    const d = ctx.getImageData(0, 0, canvas.width, canvas.height);
    let bin = '';
    for (let i = 0; i < d.data.length; i += 0x8000) bin += String.fromCharCode(...d.data.subarray(i, i + 0x8000));
    return {width: d.width, height: d.height, data: btoa(bin)};
  }, selector);
  const found = jsQR(new Uint8ClampedArray(Buffer.from(data, 'base64')), width, height);
  assert.ok(found, `no QR code found in ${selector}`);
  return found.data;
}

test('the pairing dialog shows QR codes that decode to the pairing links, with the chosen LAN host', async () => {
  const {page, errors} = await openPage(baseAnswers());
  await page.evaluate(() => window.__SORVANE__.__dispatch('sorvane://connection',
    {channel: 'lan', connected: true, registered: true, mobiles: 1, primary: true}));
  await page.waitForSelector('#card-lan[data-dot="green"]');
  // Outside texts are shown as text, never as markup.
  await page.waitForSelector('.phone-name');
  assert.equal(await page.locator('.phone-name').textContent(), 'Pixel <script>window.__pwned=2</script>\u0007');
  assert.equal(await page.locator('#pc-name').textContent(), 'Desk <b>A</b>');
  // The picker: the shared-address candidate is marked; choosing it persists.
  await page.getByText('Change listening IP').click();
  assert.match(await page.locator('.candidate[data-address="100.64.0.5"]').textContent(), /Non-standard private range/);
  assert.match(await page.locator('.candidate[data-address="192.168.1.20"]').textContent(), /used by the pairing QR/);
  await page.locator('.candidate[data-address="100.64.0.5"]').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('sorvane.pairing.lan_host')), '100.64.0.5');
  assert.equal(await page.locator('.lan-address').textContent(), 'http://100.64.0.5:41879');

  await page.locator('#add-phone').click();
  await page.waitForSelector('.pairing-modal img.qr-web');
  // Byte for byte the links the phone reads: only the web link's endpoint is URL-encoded; alt is
  // the comma list of the other addresses, fp the fingerprint as read.
  const web = await decodeQr(page, '.pairing-modal img.qr-web');
  assert.equal(web, 'https://sorvane.com/go/pair?endpoint=ws%3A%2F%2F100.64.0.5%3A41879&code=482913&channel=standalone' +
    '&alt=192.168.1.20,<img src=x onerror=window.__pwned=1>&fp=AB:CD&lang=en&v=1');
  await page.locator('#legacy-qr-toggle').click();
  await page.waitForSelector('.pairing-modal img.qr-app');
  assert.equal(await decodeQr(page, '.pairing-modal img.qr-app'),
    'sorvane://pair?endpoint=ws://100.64.0.5:41879&code=482913&channel=standalone' +
    '&alt=192.168.1.20,<img src=x onerror=window.__pwned=1>&fp=AB:CD');
  assert.equal(await page.locator('.pair-code').textContent(), '482913');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await page.evaluate(() => localStorage.clear());
  await page.close();
});

test('the sign-out confirmation disappears after 30 s without confirming, and signs out when confirmed', async () => {
  const signedIn = {endpoint: 'https://cloud.example', key_set: true, readiness: 'ready', key_head: 'eyJhbG', expires_at: 1900000000};
  const {page, errors} = await openPage(baseAnswers({
    cloud_status: signedIn,
    cloud_account_fetch: {outcome: 'ok', fetched_at: 1772359200, me: {user: {email: 'someone@example.com'}},
      summary: {plan: {plan: 'free', source: 'permanent_free'}}},
    cloud_clear_key: {endpoint: 'https://cloud.example', key_set: false, readiness: 'no_key'},
  }), {clock: true});
  await page.locator('#account-fold').click();
  await page.locator('#sign-out').click();
  await page.waitForSelector('.sign-out-confirm');
  await page.clock.fastForward(29_000);
  assert.equal(await page.locator('.sign-out-confirm').count(), 1);
  await page.clock.fastForward(1_500);
  await page.waitForSelector('.sign-out-confirm', {state: 'detached'});
  assert.equal(await page.locator('#sign-out').count(), 1);
  // Armed again and confirmed: the key is cleared and the card offers the sign-in.
  await page.locator('#sign-out').click();
  await page.locator('#sign-out-do').click();
  await page.waitForSelector('#cloud-signin-browser');
  assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.name === 'cloud_clear_key').length), 1);
  assert.deepEqual(errors, []);
  await page.close();
});

test('signed in, the settings page shows the account lines the devices card reads, and their retry reads again', async () => {
  const {page, errors} = await openPage(baseAnswers({
    cloud_status: {endpoint: 'https://cloud.example', key_set: true, readiness: 'ready', key_head: 'eyJhbG', expires_at: 1900000000},
    cloud_account_fetch: {outcome: 'ok', fetched_at: 1772359200, me: {user: {email: 'someone@example.com'}},
      summary: {plan: {plan: 'free', source: 'permanent_free'}}},
    update_state: {current_version: '0.3.119', form: 'dev'}, autostart_state: {enabled: false, exe_path: '/usr/bin/sorvane'},
  }));
  await page.locator('[data-page="settings"]').click();
  const lines = page.locator('#page-settings .account-lines[data-phase="live"]');
  await lines.waitFor();
  assert.match(await lines.textContent(), /som\*\*\*e@example\.com/);
  const reads = () => page.evaluate(() => window.__calls.filter((c) => c.name === 'cloud_account_fetch').length);
  const before = await reads();
  await lines.locator('button', {hasText: 'Check again'}).click();
  await page.waitForFunction((n) => window.__calls.filter((c) => c.name === 'cloud_account_fetch').length > n, before);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the "This computer" line shows the fault of a failed local service while the cloud is primary and connected', async () => {
  const {page, errors} = await openPage(baseAnswers({
    sidecar_state: {phase: 'failed', endpoint: '', detail: 'spawn failed'},
    cloud_status: {endpoint: 'https://cloud.example', key_set: true, readiness: 'ready', key_head: 'eyJhbG', expires_at: 1900000000},
    cloud_account_fetch: {outcome: 'ok', fetched_at: 1772359200, me: {user: {email: 'someone@example.com'}}, summary: {}},
  }));
  await page.evaluate(() => window.__SORVANE__.__dispatch('sorvane://connection',
    {channel: 'cloud', connected: true, registered: true, mobiles: 1, primary: true}));
  await page.waitForSelector('#card-cloud[data-dot="green"]');
  await page.waitForSelector('#card-lan[data-dot="red"]');
  const line = page.locator('.self-conn');
  assert.equal((await line.textContent()).trim(), 'Connection fault');
  assert.equal(await line.locator('.dot').getAttribute('class'), 'dot dot-red');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the pairing dialog opens with its addresses shown for a loopback endpoint or dropped addresses, and closed otherwise', async () => {
  const cases = [
    {name: 'loopback', view: {...LAN_VIEW, endpoint: 'http://127.0.0.1:41879', lan_candidates: []}, open: true},
    {name: 'dropped', view: {...LAN_VIEW, lan_candidates: ['192.168.1.20', 'a&b']}, open: true},
    {name: 'plain', view: {...LAN_VIEW, lan_candidates: ['192.168.1.20', '10.0.0.7']}, open: false},
  ];
  for (const c of cases) {
    const {page, errors} = await openPage(baseAnswers({pairing_code: c.view}));
    await page.evaluate(() => window.__SORVANE__.__dispatch('sorvane://connection',
      {channel: 'lan', connected: true, registered: true, mobiles: 1, primary: true}));
    await page.waitForSelector('#card-lan[data-dot="green"]');
    // Reopened, too: opening starts from a closed fold, then opens it again by itself.
    for (let round = 0; round < 2; round++) {
      await page.locator('#add-phone').click();
      await page.waitForSelector('.pairing-modal .pair-addr');
      if (c.open) {
        await page.waitForSelector('.pair-addr-list', {timeout: 30_000});
      } else {
        await page.waitForSelector('.pairing-modal img.qr-web');
        assert.equal(await page.locator('.pair-addr-list').count(), 0, `${c.name}, opening ${round + 1}`);
      }
      await page.locator('.pairing-modal .modal-foot .btn.primary').click();
      await page.waitForSelector('.pairing-modal', {state: 'detached'});
    }
    assert.deepEqual(errors, []);
    await page.evaluate(() => localStorage.clear());
    await page.close();
  }
});
