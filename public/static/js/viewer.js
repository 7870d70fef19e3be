// The in-page viewer: images (with previous/next through the folder's
// images), text and source files (their first MiB, shown as text, so that an
// uploaded page never renders in the client's origin), PDF, audio and video
// (the browser's own players, streaming by Range from the download route).

import { api } from './api.js';
import { h, icon, formatBytes, joinPath } from './util.js';
import { viewerKind } from './filetypes.js';
import { t } from './i18n.js';
import { closer } from './dialogs.js';

const TEXT_LIMIT = 1024 * 1024;

/**
 * Opens the viewer on entry; `siblings` are the folder's entries in the
 * order shown (for previous/next). Resolves when it closes.
 */
export function openViewer(entry, { dir, siblings = [] }) {
  return new Promise((resolve) => {
    const images = siblings.filter((e) => !e.isDir && viewerKind(e.name) === 'image');
    let current = entry;
    let fetchCtl = null;
    const titleId = `viewer-title-${Date.now()}`;
    const title = h('h2', { id: titleId, class: 'viewer-title' });
    const pos = h('span', { class: 'viewer-pos muted' });
    const prev = h('button', { type: 'button', class: 'btn small', onclick: () => step(-1) }, icon('prev'), t('viewer.previous'));
    const next = h('button', { type: 'button', class: 'btn small', onclick: () => step(1) }, t('viewer.next'), icon('next'));
    const download = h('a', { class: 'btn small' }, icon('download'), t('act.download'));
    const closeBtn = h('button', { type: 'button', class: 'btn small', onclick: () => close() }, icon('close'), t('close'));
    const body = h('div', { class: 'viewer-body' });
    const note = h('p', { class: 'viewer-note muted', hidden: true });
    const dlg = h('dialog', { class: 'viewer', 'aria-labelledby': titleId },
      h('div', { class: 'viewer-head' }, title, pos,
        h('div', { class: 'viewer-actions' }, prev, next, download, closeBtn)),
      note, body);

    function show(e) {
      current = e;
      fetchCtl?.abort();
      fetchCtl = null;
      const url = api.downloadUrl(joinPath(dir, e.name));
      const kind = viewerKind(e.name);
      title.textContent = e.name;
      dlg.dataset.kind = kind;
      download.href = url;
      download.setAttribute('download', e.name);
      download.setAttribute('aria-label', t('act.downloadName', { name: e.name }));
      const at = images.indexOf(e);
      const stepping = kind === 'image' && images.length > 1;
      prev.hidden = next.hidden = !stepping;
      pos.textContent = stepping ? t('viewer.position', { at: at + 1, count: images.length }) : '';
      note.hidden = true;
      if (kind === 'image') {
        body.replaceChildren(h('img', { src: url, alt: e.name, class: 'viewer-img' }));
      } else if (kind === 'pdf') {
        body.replaceChildren(h('iframe', { src: url, title: e.name, class: 'viewer-frame' }));
      } else if (kind === 'audio') {
        body.replaceChildren(h('audio', { src: url, controls: true, preload: 'metadata', 'aria-label': e.name }));
      } else if (kind === 'video') {
        body.replaceChildren(h('video', { src: url, controls: true, preload: 'metadata', class: 'viewer-video', 'aria-label': e.name }));
      } else {
        showText(url, e);
      }
    }

    async function showText(url, e) {
      const pre = h('pre', { class: 'viewer-text', tabindex: 0, 'aria-label': t('viewer.textOf', { name: e.name }) });
      body.replaceChildren(h('p', { class: 'muted' }, t('loading')));
      const ctl = new AbortController();
      fetchCtl = ctl;
      try {
        // Only a longer file is asked for by Range: the server refuses a
        // range that ends past the end of the file.
        const headers = e.size > TEXT_LIMIT ? { Range: `bytes=0-${TEXT_LIMIT - 1}` } : {};
        const r = await fetch(url, { headers, credentials: 'same-origin', cache: 'no-store', signal: ctl.signal });
        if (!r.ok) throw new Error(`the server answered ${r.status}`);
        const buf = await r.arrayBuffer();
        if (ctl.signal.aborted) return;
        // A server that ignores Range sends all of it; show the first MiB.
        const bytes = new Uint8Array(buf, 0, Math.min(buf.byteLength, TEXT_LIMIT));
        pre.textContent = new TextDecoder('utf-8').decode(bytes);
        body.replaceChildren(pre);
        if (e.size > TEXT_LIMIT) {
          note.textContent = t('viewer.partial', { shown: formatBytes(TEXT_LIMIT), size: formatBytes(e.size) });
          note.hidden = false;
        }
      } catch (err) {
        if (err?.name === 'AbortError') return;
        body.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, `${t('viewer.failed')} ${t('details', { text: err.message })}`));
      }
    }

    function step(d) {
      const at = images.indexOf(current);
      if (at < 0 || images.length < 2) return;
      show(images[(at + d + images.length) % images.length]);
    }

    const close = closer(dlg, () => resolve(current), () => {
      fetchCtl?.abort();
      // Media keep playing (and downloading) while their element lives.
      for (const m of body.querySelectorAll('audio, video')) { m.pause(); m.removeAttribute('src'); m.load(); }
    });
    dlg.addEventListener('keydown', (e) => {
      if (e.target.closest('audio, video, pre')) return;
      if (e.key === 'ArrowRight') { e.preventDefault(); step(1); }
      if (e.key === 'ArrowLeft') { e.preventDefault(); step(-1); }
    });
    document.body.append(dlg);
    show(entry);
    dlg.showModal();
    closeBtn.focus();
  });
}
