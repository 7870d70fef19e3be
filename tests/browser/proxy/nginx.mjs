// Debian's nginx in front of a test's server, with one of the shipped site
// files of deploy/nginx/ made runnable by tests/integration/deploy/
// nginx_site.sh (free loopback ports, a self-signed certificate, everything
// it writes in a temporary folder).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { repoRoot, freePort } from '../tests/harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function accepts(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.on('connect', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
}

/**
 * Starts nginx with deploy/nginx/<site> in front of the server at
 * upstreamUrl. Resolves with {origin, dir, accessLog(), stop()}.
 * `defaultLimit` drops the file's client_max_body_size (nginx's 1 MiB).
 */
export async function startNginx(site, upstreamUrl, { defaultLimit = false } = {}) {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'ferrydock-nginx-'));
  const [http, https] = [await freePort(), await freePort()];
  const upstream = new URL(upstreamUrl).port;
  const args = [path.join(repoRoot, 'deploy/nginx', site), dir, String(http), String(https), upstream];
  if (defaultLimit) args.push('default-limit');
  execFileSync(path.join(repoRoot, 'tests/integration/deploy/nginx_site.sh'), args, { stdio: 'inherit' });
  const proc = spawn('nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log'), '-g', 'daemon off;'],
    { stdio: ['ignore', 'inherit', 'inherit'] });
  let exited = null;
  proc.on('exit', (code, sig) => { exited = { code, sig }; });
  const errorLog = () => { try { return fs.readFileSync(path.join(dir, 'error.log'), 'utf8'); } catch { return ''; } };
  for (let i = 0; !(await accepts(https)); i++) {
    if (exited || i > 100) {
      proc.kill('SIGKILL');
      throw new Error(`nginx did not start (${JSON.stringify(exited)}): ${errorLog().slice(-2000)}`);
    }
    await sleep(100);
  }
  return {
    origin: `https://127.0.0.1:${https}`,
    httpOrigin: `http://127.0.0.1:${http}`,
    dir,
    accessLog: () => fs.readFileSync(path.join(dir, 'access.log'), 'utf8'),
    errorLog,
    async stop() {
      if (!exited) {
        proc.kill('SIGTERM');
        for (let i = 0; i < 50 && !exited; i++) await sleep(100);
        if (!exited) proc.kill('SIGKILL');
      }
      await fsp.rm(dir, { recursive: true, force: true });
    },
  };
}
