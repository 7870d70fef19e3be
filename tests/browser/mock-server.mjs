// A throwaway test double of the ferrydock API for working on the client
// before the real server is at hand. The browser tests never use it unless
// FERRYDOCK_MOCK=1 is set; they are meant for the real binary.
//   node mock-server.mjs [port]   (storage under a temporary folder)
import http from 'node:http';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import os from 'node:os';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export function startMock({ port = 0, publicDir = path.join(here, '../../public'), user = 'admin', pwd = 'secret' } = {}) {
  const storage = fs.mkdtempSync(path.join(os.tmpdir(), 'ferrydock-mock-'));
  const filesDir = path.join(storage, 'files');
  fs.mkdirSync(filesDir, { recursive: true });
  fs.mkdirSync(path.join(storage, 'uploadings'));
  const account = { user, pwd };
  const tokens = new Set();
  const uploads = new Map(); // tmp -> {realFilePath, size, uploaded}
  let everUploaded = false;
  const locks = new Set();
  const fsPath = (p) => path.join(filesDir, path.posix.normalize('/' + (p || '')).replace(/\/+$/, ''));
  const tmpPath = (p) => path.join(storage, 'uploadings', crypto.createHash('sha1').update(p).digest('hex'));
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };

  // Like the real server, a request body must arrive within 2 s.
  const server = http.createServer({ requestTimeout: 2000, connectionsCheckingInterval: 100 }, async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const send = (code, obj) => {
      res.writeHead(code, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end(code === 304 ? undefined : JSON.stringify(obj));
    };
    const ok = () => send(200, { msg: 'OK' });
    const fail = (code, error) => send(code, { error });
    const body = async () => {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      return JSON.parse(Buffer.concat(chunks).toString() || 'null');
    };
    const cookie = /(?:^|;\s*)tk=([^;]*)/.exec(req.headers.cookie || '')?.[1];
    const pub = url.pathname === '/' || url.pathname.startsWith('/static');
    const route = `${req.method} ${url.pathname}`;
    if (!pub && route !== 'POST /v1/users/login') {
      if (cookie === undefined) return fail(401, 'http: named cookie not present');
      if (!tokens.has(cookie)) return fail(401, 'malformed token');
    }
    if (pub && req.method === 'GET') {
      const file = path.join(publicDir, url.pathname === '/' ? 'index.html' : url.pathname);
      try {
        const data = await fsp.readFile(file);
        res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
        return res.end(data);
      } catch { res.writeHead(404); return res.end('404 page not found'); }
    }
    try {
      switch (route) {
        case 'POST /v1/users/login': {
          const b = await body();
          if (!b || b.user !== account.user) return fail(500, 'invalid user config');
          if (b.pwd !== account.pwd) return fail(500, 'crypto/bcrypt: hashedPassword is not the hash of the given password');
          const t = crypto.randomBytes(16).toString('hex');
          tokens.add(t);
          res.setHeader('Set-Cookie', `tk=${t}; Path=/; Max-Age=604800; HttpOnly`);
          return ok();
        }
        case 'POST /v1/users/logout':
          res.setHeader('Set-Cookie', 'tk=; Path=/; HttpOnly');
          return ok();
        case 'GET /v1/users/isauthed': return ok();
        case 'PATCH /v1/users/pwd': {
          const b = await body();
          if (b.oldPwd === b.newPwd) return fail(400, 'password is not updated');
          if (b.oldPwd !== account.pwd) return fail(401, 'invalid user name or password');
          account.pwd = b.newPwd;
          return ok();
        }
        case 'GET /v1/fs/dirs': {
          const dp = url.searchParams.get('dp');
          if (!dp) return fail(402, 'incorrect path name');
          const ents = await fsp.readdir(fsPath(dp), { withFileTypes: true });
          const metadatas = [];
          for (const e of ents.sort((a, b) => (a.name < b.name ? -1 : 1))) {
            const st = await fsp.lstat(path.join(fsPath(dp), e.name));
            metadatas.push({ name: e.name, size: st.size, modTime: st.mtime.toISOString(), isDir: st.isDirectory() });
          }
          return send(200, { metadatas });
        }
        case 'POST /v1/fs/dirs': {
          const b = await body();
          await fsp.mkdir(fsPath(b.path), { recursive: true });
          return ok();
        }
        case 'GET /v1/fs/metadata': {
          const fp = url.searchParams.get('fp');
          if (!fp) return fail(400, 'invalid file path');
          const st = await fsp.stat(fsPath(fp));
          return send(200, { name: path.basename(fsPath(fp)), size: st.size, modTime: st.mtime.toISOString(), isDir: st.isDirectory() });
        }
        case 'PATCH /v1/fs/files/move': {
          const b = await body();
          await fsp.stat(fsPath(b.oldPath));
          if (fs.existsSync(fsPath(b.newPath))) return fail(400, 'file already exists');
          await fsp.rename(fsPath(b.oldPath), fsPath(b.newPath));
          return ok();
        }
        case 'DELETE /v1/fs/files': {
          const fp = url.searchParams.get('fp');
          if (!fp) return fail(400, 'invalid file path');
          await fsp.rm(fsPath(fp), { recursive: true, force: true });
          return ok();
        }
        case 'GET /v1/fs/files': {
          const fp = url.searchParams.get('fp');
          if (!fp) return fail(400, 'invalid file name');
          let st;
          try { st = await fsp.stat(fsPath(fp)); } catch { return fail(404, 'file does not exist'); }
          if (st.isDirectory()) return fail(400, 'downloading a folder is not supported');
          res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': st.size });
          return fs.createReadStream(fsPath(fp)).pipe(res);
        }
        case 'POST /v1/fs/files': {
          const b = await body();
          const tmp = tmpPath(b.path);
          if (fs.existsSync(tmp)) return send(304);
          fs.writeFileSync(tmp, '');
          uploads.set(tmp, { realFilePath: b.path, size: b.fileSize, uploaded: 0 });
          everUploaded = true;
          await fsp.mkdir(path.dirname(fsPath(b.path)), { recursive: true });
          return ok();
        }
        case 'PATCH /v1/fs/files/chunks': {
          const b = await body();
          const tmp = tmpPath(b.path);
          if (locks.has(tmp)) return fail(500, 'fail to lock the file');
          locks.add(tmp);
          try {
            const info = uploads.get(tmp);
            if (!info) return fail(500, 'upload info not found');
            if (b.offset !== info.uploaded) return fail(500, 'offset != uploaded');
            const data = Buffer.from(b.content, 'base64');
            if (b.offset + data.length > info.size) return fail(500, 'uploaded is greater than file size');
            const fd = fs.openSync(tmp, 'r+');
            fs.writeSync(fd, data, 0, data.length, b.offset);
            fs.closeSync(fd);
            info.uploaded += data.length;
            if (info.uploaded === info.size) {
              if (fs.existsSync(fsPath(b.path))) return fail(500, `${b.path} error: file already exists`);
              fs.renameSync(tmp, fsPath(b.path));
              uploads.delete(tmp);
            }
            return send(200, { path: b.path, isDir: false, fileSize: info.size, uploaded: info.uploaded });
          } finally { locks.delete(tmp); }
        }
        case 'GET /v1/fs/files/chunks': {
          const fp = url.searchParams.get('fp');
          if (!fp) return fail(400, 'invalid file name');
          const info = uploads.get(tmpPath(fp));
          if (!info) return fail(404, 'upload info not found');
          return send(200, { path: fp, isDir: false, fileSize: info.size, uploaded: info.uploaded });
        }
        case 'GET /v1/fs/uploadings':
          if (!everUploaded) return fail(500, 'bucket not found');
          return send(200, { uploadInfos: [...uploads.values()] });
        case 'DELETE /v1/fs/uploadings': {
          const fp = url.searchParams.get('fp');
          if (!fp) return fail(400, 'invalid file path');
          await fsp.rm(tmpPath(fp), { force: true });
          uploads.delete(tmpPath(fp));
          return ok();
        }
        case 'OPTIONS /v1/settings/health': return ok();
        default:
          res.writeHead(404, { 'Content-Type': 'text/plain' });
          return res.end('404 page not found');
      }
    } catch (e) {
      return fail(500, e.message);
    }
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => {
    resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      storage,
      close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); fs.rmSync(storage, { recursive: true, force: true }); }),
    });
  }));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const m = await startMock({ port: Number(process.argv[2] || 0) });
  console.log(`mock ferrydock API on ${m.url} (user admin, password secret), storage ${m.storage}`);
}
