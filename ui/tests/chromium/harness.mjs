// The built pages served on 127.0.0.1 to Debian's headless Chromium (driven by playwright-core),
// in a throw-away profile: what every Chromium suite of the pages starts from.
import assert from 'node:assert/strict';
import {createServer} from 'node:http';
import {mkdtempSync, readFileSync, rmSync, existsSync, statSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join, normalize, extname} from 'node:path';
import {chromium} from 'playwright-core';

const TYPES = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml'};

// Answers {base, context, close}.
export async function openPages(pagesDir, profilePrefix) {
  assert.ok(existsSync(join(pagesDir, 'index.html')), `no built pages in ${pagesDir}`);
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
    const file = join(pagesDir, path || 'index.html');
    if (!file.startsWith(pagesDir) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream'});
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const profile = mkdtempSync(join(tmpdir(), profilePrefix));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.SORVANE_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const close = async () => {
    await context.close();
    server.close();
    rmSync(profile, {recursive: true, force: true});
  };
  return {base, context, close};
}

// The core's side of the bridge inside the page: each command answers from `answers` (others are
// refused as the router refuses an unknown one) and is recorded in window.__calls; events go to
// the page's listeners through __dispatch. Passed to addInitScript, so it must not close over anything.
export function standIn({label, answers}) {
  const listeners = new Map();
  window.__answers = answers;
  window.__calls = [];
  const bridge = {
    label,
    invoke(name, args) {
      window.__calls.push({name, args});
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

// The main window's opening and minimum sizes, as the program declares them.
export function declaredMainSizes() {
  const text = readFileSync(join(import.meta.dirname, '..', '..', '..', 'src', 'shell', 'context.cpp'), 'utf8');
  const field = (name) => {
    const m = text.match(new RegExp(`\\bmain\\.${name} = (\\d+);`));
    assert.ok(m, `main.${name} not found in context.cpp`);
    return Number(m[1]);
  };
  return [{width: field('width'), height: field('height')}, {width: field('min_width'), height: field('min_height')}];
}
