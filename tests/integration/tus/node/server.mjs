// Starts the real ferrydock binary for the tus-js-client tests: a fresh
// storage root, a free loopback port, the administrator signed in.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** {url, root, cookie, stop()}; `env` adds to the server's environment. */
export async function startServer(env = {}) {
  const bin = process.env.FERRYDOCK_BIN;
  if (!bin) throw new Error('FERRYDOCK_BIN is not set');
  const tmp = await fsp.mkdtemp(path.join(os.tmpdir(), 'ferrydock-tusjs-'));
  const root = path.join(tmp, 'root');
  await fsp.mkdir(root);
  await fsp.mkdir(path.join(tmp, 'public'));
  const port = await freePort();
  const pwd = 'tusjs-Pass-1';
  let out = '';
  const proc = spawn(bin, ['--host', '127.0.0.1', '-p', String(port)], {
    cwd: root,
    env: { ...process.env, TOKENSECRET: crypto.randomBytes(16).toString('hex'), DEFAULTADMIN: 'admin', DEFAULTADMINPWD: pwd, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  proc.stdout.on('data', (d) => { out = (out + d).slice(-100000); });
  proc.stderr.on('data', (d) => { out = (out + d).slice(-100000); });
  let exited = false;
  proc.on('exit', () => { exited = true; });
  const url = `http://127.0.0.1:${port}`;
  let cookie = '';
  for (let i = 0; i < 150 && !cookie; i++) {
    if (exited) throw new Error(`server exited: ${out}`);
    try {
      const r = await fetch(`${url}/v1/users/login`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ user: 'admin', pwd }),
      });
      await r.arrayBuffer();
      if (r.status === 200) cookie = (r.headers.get('set-cookie') || '').split(';')[0];
    } catch { await sleep(100); }
  }
  if (!cookie) throw new Error(`no session: ${out}`);
  return {
    url, root, cookie, log: () => out,
    async stop() {
      if (!exited) {
        proc.kill('SIGTERM');
        for (let i = 0; i < 50 && !exited; i++) await sleep(100);
        if (!exited) proc.kill('SIGKILL');
      }
      await fsp.rm(tmp, { recursive: true, force: true });
    },
  };
}
