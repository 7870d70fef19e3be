// The browser client's upload rate through tus on a link that DevTools
// limits to 5 MiB/s each way (20 ms latency), beside the most that link
// carries: one fetch whose body is the same bytes as a Blob, sent to a tus
// upload in one PATCH. Rounds alternate the two; medians are printed, and the
// client's rate over the link's.
//   node bench/tus/browser_rate.mjs BUILD_DIR   (ROUNDS=3, SIZE_MIB=40)
import path from 'node:path';
import fs from 'node:fs';

const build = path.resolve(process.argv[2] ?? 'build');
process.env.BUILD = build;
const { setup, teardown, newPage, signIn, makeFile, tempDir } = await import('../../tests/browser/tests/harness.mjs');

const MiB = 1024 * 1024;
const rounds = Number(process.env.ROUNDS ?? 3);
const sizeMiB = Number(process.env.SIZE_MIB ?? 40);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const fx = await setup();
if (!fx.browser) throw new Error(`no server or browser: ${fx.skipReason}`);
const dir = tempDir();
const client = [];
const link = [];
try {
  for (let round = 1; round <= rounds; round++) {
    const page = await newPage(fx);
    await signIn(page, fx.server.url);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false, latency: 20, downloadThroughput: 5 * MiB, uploadThroughput: 5 * MiB,
    });
    // The link alone: one request of the whole size, its body a Blob.
    link.push(await page.evaluate(async ({ size, name }) => {
      const c = await fetch('/tus/', {
        method: 'POST',
        headers: { 'Tus-Resumable': '1.0.0', 'Upload-Length': String(size), 'Upload-Metadata': `filename ${btoa(name)}` },
      });
      const url = c.headers.get('Location');
      const body = new Blob([new Uint8Array(size)]);
      const t0 = performance.now();
      const r = await fetch(url, {
        method: 'PATCH', body,
        headers: { 'Tus-Resumable': '1.0.0', 'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': '0' },
      });
      if (r.status !== 204) throw new Error(`PATCH answered ${r.status}`);
      return size / ((performance.now() - t0) / 1000);
    }, { size: sizeMiB * MiB, name: `link-${round}.bin` }));
    // The client: from the file chosen (the input's change event) to the
    // upload shown as done, both timed in the page, where the driver's own
    // delays do not count.
    const src = makeFile(dir, `client-${round}.bin`, sizeMiB * MiB);
    await page.evaluate((name) => {
      window.benchTimes = {};
      document.querySelector('#upload-input').addEventListener('change', () => { window.benchTimes.chosen = performance.now(); }, { capture: true, once: true });
      new MutationObserver((_, obs) => {
        for (const el of document.querySelectorAll('.upload.s-done')) {
          if (el.textContent.includes(name)) { window.benchTimes.done = performance.now(); obs.disconnect(); }
        }
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
    }, path.basename(src));
    await page.locator('#upload-input').setInputFiles([src]);
    await page.locator('.upload.s-done', { hasText: path.basename(src) }).waitFor({ timeout: 300000 });
    const times = await page.evaluate(() => window.benchTimes);
    client.push(sizeMiB * MiB / ((times.done - times.chosen) / 1000));
    fs.rmSync(src);
    await page.context().close();
    console.error(`round ${round}: client ${(client.at(-1) / MiB).toFixed(3)} MiB/s, link ${(link.at(-1) / MiB).toFixed(3)} MiB/s`);
  }
} finally {
  await teardown(fx);
  fs.rmSync(dir, { recursive: true, force: true });
}
const c = median(client) / MiB;
const l = median(link) / MiB;
console.log(`tus upload of ${sizeMiB} MiB on an emulated 5 MiB/s link, median of ${rounds}:`);
console.log(`  client ${c.toFixed(3)} MiB/s of file data (goal >= 4.8), the link alone ${l.toFixed(3)} MiB/s, client/link ${(c / l).toFixed(3)}`);
