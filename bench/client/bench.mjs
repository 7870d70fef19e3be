// Times the browser client in Chromium (playwright-core from tests/browser):
// painting a 2,000-entry folder after its listing arrives, re-sorting it,
// and a 100,000-entry folder's element count, paint, sort, filter and
// scroll, at full speed and with the CPU slowed down 4x. The client before
// the windowed listing (BASE_REV) runs the same 2,000-entry steps beside it,
// so each figure has a ratio to compare; its 100,000-entry folder is left
// out, since it draws every row and would take minutes.
//
//   node bench/client/bench.mjs [BUILD_DIR]      (BUILD_DIR holds ferrydock)
//
// Settings: BASE_REV (git revision of the earlier client, default below),
// ROUNDS (repeats per figure, median reported, default 5).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const require = createRequire(path.join(repo, 'tests/browser/package.json'));
const { chromium } = require('playwright-core');
const build = path.resolve(process.argv[2] || path.join(repo, 'build'));
const BASE_REV = process.env.BASE_REV || 'f963164';
const ROUNDS = Number(process.env.ROUNDS || 5);
const USER = 'admin';
const PWD = 'bench-Pass-1';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser || command -v google-chrome'], { encoding: 'utf8' }).trim();
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

/**
 * A server on the storage root shared by both clients; it serves the client
 * from ../public, a link beside the root pointed at `publicDir` (one server
 * runs at a time).
 */
async function startServer(tmp, publicDir, storage) {
  const link = path.join(tmp, 'public');
  fs.rmSync(link, { force: true });
  fs.symlinkSync(publicDir, link);
  const port = await freePort();
  const proc = spawn(path.join(build, 'ferrydock'), ['--host', '127.0.0.1', '-p', String(port)], {
    cwd: storage,
    env: { ...process.env, TOKENSECRET: crypto.randomBytes(24).toString('hex'), DEFAULTADMIN: USER, DEFAULTADMINPWD: PWD },
    stdio: 'ignore',
  });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 150; i++) {
    try { const r = await fetch(`${url}/v1/settings/health`, { method: 'OPTIONS' }); await r.arrayBuffer(); if (r.ok) break; } catch { /* not yet */ }
    await sleep(100);
  }
  return { url, stop: () => new Promise((resolve) => { proc.once('exit', resolve); proc.kill('SIGTERM'); }) };
}

function makeFolder(root, name, n) {
  const d = path.join(root, 'files', name);
  fs.mkdirSync(d, { recursive: true });
  for (let i = 0; i < n; i++) fs.writeFileSync(path.join(d, `file-${String(i).padStart(6, '0')}.txt`), i % 5 ? '' : 'x'.repeat(i % 1000));
  for (let i = 0; i < 20; i++) fs.mkdirSync(path.join(d, `folder-${i}`));
}

// Records when each folder listing's body has arrived, in the page's clock.
const INIT = `(() => {
  const orig = window.fetch;
  window.__arrived = [];
  window.fetch = async (...a) => {
    const r = await orig(...a);
    if (String(a[0]).includes('fs/dirs?')) {
      const text = r.text.bind(r);
      r.text = async () => { const t = await text(); window.__arrived.push(performance.now()); return t; };
    }
    return r;
  };
  // Resolves after the frame that follows: a task posted from rAF runs after its paint.
  window.__painted = () => new Promise((res) => requestAnimationFrame(() => setTimeout(() => res(performance.now()), 0)));
})();`;

async function signedInPage(browser, url, throttle) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(INIT);
  const page = await context.newPage();
  if (throttle > 1) {
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: throttle });
  }
  page.setDefaultTimeout(600000);
  await page.goto(`${url}/`);
  await page.getByLabel('User name').fill(USER);
  await page.getByLabel('Password').fill(PWD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
  return page;
}

/** ms from a listing's arrival to the frame after it is drawn. */
async function paint(page, folder, firstName) {
  await page.evaluate(() => { location.hash = '#/'; });
  await page.locator('tr[data-name="b100k"], tr[data-name="b2000"]').first().waitFor();
  await page.evaluate(() => { window.__arrived = []; });
  const done = page.evaluate(({ folder, firstName }) => new Promise((resolve) => {
    const seen = () => document.querySelector(`tr[data-name="${firstName}"]`);
    const poll = () => {
      if (window.__arrived.length && seen()) resolve(window.__painted().then((t) => t - window.__arrived[window.__arrived.length - 1]));
      else setTimeout(poll, 0);
    };
    location.hash = `#/${folder}`;
    poll();
  }), { folder, firstName });
  return done;
}

/** ms from a click on a column header to the frame after the new order is drawn. */
async function sortOnce(page, key) {
  return page.evaluate(async (key) => {
    const btn = document.querySelector(`th[data-sort="${key}"] button`);
    const t0 = performance.now();
    btn.click();
    return (await window.__painted()) - t0;
  }, key);
}

async function filterOnce(page, q) {
  return page.evaluate(async (q) => {
    const input = document.getElementById('filter');
    const t0 = performance.now();
    input.value = q;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    return (await window.__painted()) - t0;
  }, q);
}

async function scrollOnce(page, fraction) {
  return page.evaluate(async (f) => {
    const t0 = performance.now();
    scrollTo(0, document.documentElement.scrollHeight * f);
    await window.__painted();
    await window.__painted();
    const rows = [...document.querySelectorAll('table.files tbody tr')];
    const inSight = rows.filter((r) => { const b = r.getBoundingClientRect(); return b.bottom > 0 && b.top < innerHeight; }).length;
    return { ms: performance.now() - t0, inSight };
  }, fraction);
}

const counts = (page) => page.evaluate(() => ({
  elements: document.querySelectorAll('*').length,
  tabStops: [...document.querySelectorAll('main a[href], main button, main input, main [tabindex]')].filter((e) => e.tabIndex >= 0 && !e.closest('[hidden]')).length,
}));

async function runClient(browser, url, label, throttle, big) {
  const out = {};
  const page = await signedInPage(browser, url, throttle);
  const paints = [];
  for (let i = 0; i < ROUNDS; i++) paints.push(await paint(page, 'b2000', 'folder-0'));
  out.paint2000 = median(paints);
  Object.assign(out, Object.fromEntries(Object.entries(await counts(page)).map(([k, v]) => [`${k}2000`, v])));
  const sorts = [];
  for (let i = 0; i < ROUNDS; i++) sorts.push(await sortOnce(page, i % 2 ? 'name' : 'size'));
  out.sort2000 = median(sorts);
  if (big) {
    out.paint100k = await paint(page, 'b100k', 'folder-0');
    Object.assign(out, Object.fromEntries(Object.entries(await counts(page)).map(([k, v]) => [`${k}100k`, v])));
    const s = [];
    for (let i = 0; i < 3; i++) s.push(await sortOnce(page, i % 2 ? 'name' : 'size'));
    out.sort100k = median(s);
    out.filter100k = await filterOnce(page, 'file-0123');
    out.unfilter100k = await filterOnce(page, '');
    const sc = await scrollOnce(page, 0.5);
    out.scroll100k = sc.ms;
    out.rowsInSight100k = sc.inSight;
    out.elementsScrolled100k = (await counts(page)).elements;
  }
  await page.context().close();
  console.error(`${label} x${throttle}: ${JSON.stringify(out)}`);
  return out;
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ferrydock-clientbench-'));
try {
  const storage = path.join(tmp, 'storage');
  console.error('making the folders…');
  makeFolder(storage, 'b2000', 1980);
  makeFolder(storage, 'b100k', 99980);
  const basePublic = path.join(tmp, 'base');
  fs.mkdirSync(basePublic);
  execFileSync('sh', ['-c', `git -C "${repo}" archive ${BASE_REV} public | tar -x -C "${basePublic}"`]);
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
  const results = {};
  for (const [label, pub] of [['this client', path.join(repo, 'public')], [`client at ${BASE_REV}`, path.join(basePublic, 'public')]]) {
    const srv = await startServer(tmp, pub, storage);
    for (const throttle of [1, 4]) results[`${label} x${throttle}`] = await runClient(browser, srv.url, label, throttle, label === 'this client');
    await srv.stop();
  }
  await browser.close();
  const f = (v) => (v === undefined ? '–' : typeof v === 'number' && !Number.isInteger(v) ? v.toFixed(1) : String(v));
  const rows = [
    ['2,000 entries: paint after the listing arrives (ms)', 'paint2000', 'goal 100'],
    ['2,000 entries: one sort click (ms)', 'sort2000', 'goal 50'],
    ['2,000 entries: elements on the page', 'elements2000', ''],
    ['2,000 entries: Tab stops in the page', 'tabStops2000', ''],
    ['100,000 entries: paint (ms)', 'paint100k', ''],
    ['100,000 entries: elements on the page', 'elements100k', 'goal < 2000'],
    ['100,000 entries: elements after scrolling to the middle', 'elementsScrolled100k', 'goal < 2000'],
    ['100,000 entries: one sort click (ms)', 'sort100k', ''],
    ['100,000 entries: filter to one name (ms)', 'filter100k', ''],
    ['100,000 entries: clear the filter (ms)', 'unfilter100k', ''],
    ['100,000 entries: scroll to the middle, two frames (ms)', 'scroll100k', ''],
    ['100,000 entries: rows in sight after that scroll', 'rowsInSight100k', ''],
  ];
  const cols = Object.keys(results);
  console.log(`| figure | ${cols.join(' | ')} | ratio x1 (base/this) | ratio x4 | goal |`);
  console.log(`|---|${cols.map(() => '---').join('|')}|---|---|---|`);
  for (const [name, key, goal] of rows) {
    const v = cols.map((c) => results[c][key]);
    const ratio = (a, b) => (a && b ? (b / a).toFixed(1) : '–');
    console.log(`| ${name} | ${v.map(f).join(' | ')} | ${ratio(v[0], v[2])} | ${ratio(v[1], v[3])} | ${goal} |`);
  }
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
