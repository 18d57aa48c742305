// Drives the built timeline bench page in headless Chromium: for each row count, 20 mounts and
// 20 searches (alternating a narrowing query and an empty one), printing the p50 and p95.
import {createServer} from 'node:http';
import {readFileSync, existsSync, statSync, mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join, normalize, extname, resolve} from 'node:path';
import {pathToFileURL} from 'node:url';

const dir = resolve(process.argv[2]);
const runs = Number(process.argv[3] ?? 20);
const counts = (process.argv[4] ?? '1000,5000').split(',').map(Number);
const ui = resolve(import.meta.dirname, '..', '..', 'ui');
const {chromium} = await import(pathToFileURL(join(ui, 'node_modules', 'playwright-core', 'index.mjs')).href);
const TYPES = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css'};
const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
  const file = join(dir, path || 'index.html');
  if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) return void res.writeHead(404).end();
  res.writeHead(200, {'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream'});
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const profile = mkdtempSync(join(tmpdir(), 'sorvane-bench-tl-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.SORVANE_CHROMIUM ?? '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run'], viewport: {width: 1000, height: 760},
});
const page = await context.newPage();
await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length - 1) * p))];
const f = (x) => x.toFixed(1);
for (const n of counts) {
  const mounts = [], hydrates = [], searches = [], clears = [];
  let kept = 0, shown = 0;
  for (let i = 0; i < runs; i++) {
    const m = await page.evaluate((k) => window.__bench.mount(k), n);
    mounts.push(m.render);
    hydrates.push(m.hydrate);
    kept = m.kept;
    const s = await page.evaluate((q) => window.__bench.search(q), i % 2 ? 'MEETING notes' : 'river stone');
    searches.push(s.ms);
    shown = s.shown;
    clears.push((await page.evaluate(() => window.__bench.search(''))).ms);
  }
  console.log(`${n} rows (store holds ${kept}): render p50 ${f(pct(mounts, 0.5))} ms (p95 ${f(pct(mounts, 0.95))}); ` +
    `search p50 ${f(pct(searches, 0.5))} ms (p95 ${f(pct(searches, 0.95))}, ${shown} cards shown); ` +
    `clearing the search p50 ${f(pct(clears, 0.5))} ms; store start from storage p50 ${f(pct(hydrates, 0.5))} ms — ${runs} runs`);
}
await context.close();
server.close();
rmSync(profile, {recursive: true, force: true});
