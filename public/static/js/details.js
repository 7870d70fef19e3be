// A file's details: size, time and the SHA-256 the server keeps for it
// (computed there when missing or stale), with the digest this browser
// worked out when it uploaded the file, if it did.

import { formDialog } from './dialogs.js';
import { h, formatBytes } from './util.js';
import { serverDigest, localDigests } from './tus.js';

export function showDetails(path, entry) {
  const sha = h('code', { class: 'sha256', 'data-testid': 'sha256', style: 'overflow-wrap: anywhere' }, 'working it out…');
  const check = h('p', { class: 'hint' });
  const box = h('dl', { class: 'details' },
    h('dt', {}, 'Size'), h('dd', {}, `${formatBytes(entry.size)} (${entry.size} bytes)`),
    h('dt', {}, 'Modified'), h('dd', {}, new Date(entry.modTime).toLocaleString()),
    h('dt', {}, 'SHA-256'), h('dd', {}, sha));
  serverDigest(path).then((d) => {
    sha.textContent = d.sha256;
    const mine = localDigests.get(path)?.local;
    if (mine) check.textContent = mine === d.sha256 ? 'Matches the digest this browser computed when uploading it.' : `Differs from the digest this browser computed when uploading it (${mine}).`;
  }, (e) => { sha.textContent = `not available (${e.message})`; });
  return formDialog({
    title: `Details of "${entry.name}"`,
    extra: h('div', {}, box, check),
    submitLabel: 'Close',
    onSubmit: () => {},
  });
}
