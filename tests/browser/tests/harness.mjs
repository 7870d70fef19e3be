// Starts the real ferrydock binary for a test file and drives Debian's
// chromium through playwright-core.
//
// The server runs on a free loopback port with a fresh storage root; its
// working directory is <tmp>/root beside <tmp>/public, a link to the
// repository's public/, because the server serves the client from ../public.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const outputDir = path.resolve(here, '../output');
export const ADMIN = 'admin';
export const ADMIN_PWD = 'ferry-Pass-1';

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      const p = execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
      if (p) return p;
    } catch { /* try the next */ }
  }
  throw new Error('no chromium on PATH (set CHROMIUM_PATH)');
}

function serverBinary() {
  const build = process.env.BUILD || process.env.FERRYDOCK_BUILD || path.join(repoRoot, 'build');
  return process.env.FERRYDOCK_BIN || path.join(build, 'ferrydock');
}

/** A loopback port nothing listens on right now. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Starts the server. Resolves with {url, root, stop, log()} or with
 * {failed: reason} when the binary does not come up.
 */
export async function startServer() {
  if (process.env.FERRYDOCK_MOCK === '1') {
    // Only for working on the client by hand; never the default.
    const { startMock } = await import('../mock-server.mjs');
    const m = await startMock({ user: ADMIN, pwd: ADMIN_PWD });
    return { url: m.url, root: m.storage, stop: m.close, log: () => '(mock)' };
  }
  const bin = serverBinary();
  if (!fs.existsSync(bin)) return { failed: `the server binary ${bin} does not exist` };
  const tmp = await fsp.mkdtemp(path.join(os.tmpdir(), 'ferrydock-browser-'));
  const root = path.join(tmp, 'root');
  await fsp.mkdir(root);
  await fsp.symlink(path.join(repoRoot, 'public'), path.join(tmp, 'public'));
  const port = await freePort();
  let out = '';
  const proc = spawn(bin, ['--host', '127.0.0.1', '-p', String(port)], {
    cwd: root,
    env: {
      ...process.env,
      TOKENSECRET: crypto.randomBytes(24).toString('hex'),
      DEFAULTADMIN: ADMIN,
      DEFAULTADMINPWD: ADMIN_PWD,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  proc.stdout.on('data', (d) => { out += d; if (out.length > 2e6) out = out.slice(-1e6); });
  proc.stderr.on('data', (d) => { out += d; });
  let exited = null;
  proc.on('exit', (code, sig) => { exited = { code, sig }; });
  const url = `http://127.0.0.1:${port}`;
  const cleanup = async () => fsp.rm(tmp, { recursive: true, force: true });
  const deadline = Date.now() + 15000;
  for (;;) {
    if (exited) {
      await cleanup();
      return { failed: `the server exited during start-up (status ${exited.code ?? exited.sig}): ${out.trim().slice(0, 400)}` };
    }
    try {
      const r = await fetch(`${url}/v1/settings/health`, { method: 'OPTIONS' });
      await r.arrayBuffer();
      if (r.status === 200) break;
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) {
      proc.kill('SIGKILL');
      await cleanup();
      return { failed: `the server did not answer the health probe within 15 s: ${out.trim().slice(0, 400)}` };
    }
    await sleep(100);
  }
  async function stop() {
    if (!exited) {
      proc.kill('SIGTERM');
      for (let i = 0; i < 50 && !exited; i++) await sleep(100);
      if (!exited) proc.kill('SIGKILL');
    }
    await cleanup();
  }
  return { url, root, stop, log: () => out };
}

/**
 * Asks the server which routes it has. A route that is missing falls to the
 * framework's plain-text "404 page not found"; every request here is harmless.
 */
export async function probeRoutes(url) {
  const have = new Set();
  const login = await fetch(`${url}/v1/users/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: ADMIN, pwd: ADMIN_PWD }),
  });
  await login.arrayBuffer();
  const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
  if (login.status === 200 && cookie.startsWith('tk=')) have.add('Login');
  const checks = [
    ['IsAuthed', 'GET', '/v1/users/isauthed'],
    ['SetPwd', 'PATCH', '/v1/users/pwd', { oldPwd: 'same', newPwd: 'same' }],
    ['List', 'GET', '/v1/fs/dirs?dp=/'],
    ['Mkdir', 'POST', '/v1/fs/dirs', {}],
    ['Metadata', 'GET', '/v1/fs/metadata?fp=/'],
    ['Move', 'PATCH', '/v1/fs/files/move', {}],
    ['Delete', 'DELETE', '/v1/fs/files'],
    ['Download', 'GET', '/v1/fs/files'],
    ['Create', 'POST', '/v1/fs/files', null],
    ['UploadChunk', 'PATCH', '/v1/fs/files/chunks', null],
    ['UploadStatus', 'GET', '/v1/fs/files/chunks'],
    ['ListUploadings', 'GET', '/v1/fs/uploadings'],
    ['DelUploading', 'DELETE', '/v1/fs/uploadings'],
    ['AppPasswords', 'GET', '/v1/apppasswords'],
    ['Logout', 'POST', '/v1/users/logout'],
  ];
  for (const [name, method, p, body] of checks) {
    const init = { method, headers: { Cookie: cookie } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = body === null ? '' : JSON.stringify(body);
    }
    try {
      const r = await fetch(url + p, init);
      const text = await r.text();
      const missing = r.status === 404 && text.trim() === '404 page not found';
      if (!missing && r.status !== 401) have.add(name);
    } catch { /* counts as missing */ }
  }
  return have;
}

/**
 * Per-file fixture: one server and one browser. `need(t, ...routes)` fails a
 * test, saying why, when the server did not start or lacks a route it uses.
 */
export async function setup() {
  const server = await startServer();
  const fx = { server, have: new Set(), browser: null, skipReason: '' };
  if (server.failed) {
    fx.skipReason = server.failed;
    return fx;
  }
  fx.have = await probeRoutes(server.url);
  fx.browser = await chromium.launch({ executablePath: findChromium(), headless: true });
  fs.mkdirSync(outputDir, { recursive: true });
  return fx;
}

export async function teardown(fx) {
  await fx?.browser?.close().catch(() => {});
  await fx?.server?.stop?.();
}

export function need(fx, t, ...routes) {
  if (fx.skipReason) throw new Error(`the server is not usable: ${fx.skipReason}`);
  const missing = routes.filter((r) => !fx.have.has(r));
  if (missing.length) throw new Error(`the server has no ${missing.join(', ')} endpoint`);
  return true;
}

export async function newPage(fx, opts = {}) {
  const context = await fx.browser.newContext({ acceptDownloads: true, viewport: { width: 1200, height: 800 }, ...opts });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  // What the console shows in red: script errors and failed requests.
  page.consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push(m.text()); });
  page.on('dialog', (d) => d.accept().catch(() => {}));
  page.setDefaultTimeout(15000);
  return page;
}

export async function signIn(page, url, user = ADMIN, pwd = ADMIN_PWD) {
  await page.goto(`${url}/`);
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(pwd);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
}

/**
 * Waits until the listing of the folder titled `title` is drawn. The rows and
 * count of the folder left behind stay on screen until the new listing
 * arrives, so a wait for a count or a row alone can match the old folder.
 */
export async function listingDrawn(page, title) {
  await page.waitForFunction((n) => document.title.startsWith(`${n} ·`)
    && !document.querySelector('[aria-busy="true"]'), title);
}

export async function shot(page, name) {
  await page.screenshot({ path: path.join(outputDir, `${name}.png`) });
}

export function sha256File(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

/** A file of random bytes in a temporary folder. */
export function makeFile(dir, name, size) {
  const p = path.join(dir, name);
  fs.writeFileSync(p, crypto.randomBytes(size));
  return p;
}

const tempDirs = [];
process.on('exit', () => {
  for (const d of tempDirs) fs.rmSync(d, { recursive: true, force: true });
});

/** A temporary folder for source files, removed when the test process ends. */
export function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'ferrydock-files-'));
  tempDirs.push(d);
  return d;
}

/** Calls the API from inside the page, with its cookie. */
export function pageApi(page, method, url, body) {
  return page.evaluate(async ([m, u, b]) => {
    const r = await fetch(u, { method: m, headers: b ? { 'Content-Type': 'application/json' } : {}, body: b ? JSON.stringify(b) : undefined });
    const text = await r.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    return { status: r.status, json, text };
  }, [method, url, body]);
}

/**
 * The offset of an upload chunk request, of either transport (a tus PATCH
 * to /tus/ID, a JSON chunk PATCH), or null for any other request.
 */
export function chunkOffset(req) {
  if (req.method() !== 'PATCH') return null;
  const p = new URL(req.url()).pathname;
  if (/\/tus\/[^/]+$/.test(p)) return Number(req.headers()['upload-offset']);
  if (p.endsWith('/v1/fs/files/chunks')) {
    const m = /"offset":(\d+)\}$/.exec(req.postData() || '');
    return m ? Number(m[1]) : null;
  }
  return null;
}

/** Which transport an upload chunk request belongs to: 'tus', 'json' or null. */
export function chunkTransport(req) {
  if (chunkOffset(req) === null) return null;
  return new URL(req.url()).pathname.endsWith('/v1/fs/files/chunks') ? 'json' : 'tus';
}

/**
 * Holds every upload chunk (either transport) that starts at or past
 * `from` until the returned release() is called, as a link that stalls
 * there; chunks before it, and all after the release, go through.
 */
export async function stallChunks(page, from) {
  let release;
  const open = new Promise((r) => { release = r; });
  const handler = async (route) => {
    const at = chunkOffset(route.request());
    if (at !== null && at >= from) await open;
    // To the routes registered before (one refusing tus), else the network.
    await route.fallback().catch(() => {});
  };
  await page.route('**/tus/*', handler);
  await page.route('**/v1/fs/files/chunks', handler);
  return release;
}
