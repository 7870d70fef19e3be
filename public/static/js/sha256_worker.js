// Hashes a whole file off the page's thread: {file} in, then
// {progress: bytes} now and then and {sha256: hex} at the end (or {error}).
import { Sha256 } from './sha256.js';

const PIECE = 8 * 1024 * 1024;

self.onmessage = async (ev) => {
  const { file } = ev.data;
  try {
    const h = new Sha256();
    for (let off = 0; off < file.size; off += PIECE) {
      const buf = new Uint8Array(await file.slice(off, Math.min(file.size, off + PIECE)).arrayBuffer());
      h.update(buf);
      self.postMessage({ progress: off + buf.length });
    }
    self.postMessage({ sha256: h.hex() });
  } catch (e) {
    self.postMessage({ error: e?.message || String(e) });
  }
};
