// A small folder browser under the destination field of the Move dialog.

import { api } from './api.js';
import { h, icon, normalizePath, joinPath, parentPath } from './util.js';
import { t } from './i18n.js';

/** exclude: folder paths that cannot be a destination (those being moved). */
export function folderPicker(exclude = []) {
  const title = h('p', { class: 'picker-title' });
  const list = h('ul', { class: 'picker-list' });
  const box = h('div', { class: 'picker', role: 'group', 'aria-label': t('picker.folders') }, title, list);
  const skip = new Set(exclude);
  let input;
  let seq = 0;
  async function show(dir, keepFocus = false) {
    const my = ++seq;
    title.textContent = t('picker.in', { where: dir === '/' ? t('files') : dir });
    const items = [];
    if (dir !== '/') items.push({ label: '..', path: parentPath(dir), up: true });
    try {
      const r = await api.list(dir);
      if (my !== seq) return;
      for (const m of r.metadatas || []) {
        const p = joinPath(dir, m.name);
        if (m.isDir && !skip.has(p)) items.push({ label: m.name, path: p });
      }
    } catch (err) {
      if (my !== seq) return;
      list.replaceChildren(h('li', { class: 'picker-note' }, `${t('picker.failed')} ${t('details', { text: err.message })}`));
      if (keepFocus) input.focus();
      return;
    }
    list.replaceChildren(...items.map((it) => h('li', {},
      h('button', {
        type: 'button', class: 'picker-item', 'aria-label': it.up ? t('picker.up') : t('picker.open', { name: it.label }),
        onclick: (ev) => { input.value = it.path; show(it.path, ev.currentTarget.contains(document.activeElement)); },
      }, icon(it.up ? 'up' : 'folder'), it.up ? t('picker.up') : it.label))));
    if (items.length === 0 || (items.length === 1 && items[0].up)) list.append(h('li', { class: 'picker-note' }, t('picker.none')));
    // The pressed button is gone with the old list; the focus stays in the list.
    if (keepFocus) (list.querySelector('button') || input).focus();
  }
  return {
    box,
    attach(el) {
      input = el;
      show(normalizePath(el.value));
    },
  };
}
