// What can be done to entries: new folder, rename, move, delete (one entry or
// a selection), download a selection as zip. The dialogs act on the folder
// they were opened in, even when the view moves on under them (the Back key
// works while a dialog is open).

import { api, apiUrl } from './api.js';
import { state, uploads } from './state.js';
import { formDialog } from './dialogs.js';
import { toast } from './toast.js';
import { folderPicker } from './picker.js';
import { focusEntry, clearSelection } from './listing.js';
import { h, normalizePath, joinPath, checkName } from './util.js';
import { t } from './i18n.js';
import { failure } from './words.js';

let refresh = async () => {};
/** Set once by the browser view: redraws the listing and resolves when drawn. */
export function setRefresh(fn) { refresh = fn; }

const where = (dir) => (dir === '/' ? t('files') : dir);

/** After a dialog that changed the listing, puts the focus back into it. */
async function withFocus(dialog) {
  const r = await dialog;
  if (r && typeof r === 'object' && 'focus' in r) focusEntry(r.focus);
  return r;
}

export function newFolder() {
  const dir = state.dir;
  return withFocus(formDialog({
    title: t('mkdir.title'),
    description: t('in', { where: where(dir) }),
    fields: [{ name: 'name', label: t('mkdir.label') }],
    submitLabel: t('mkdir.submit'),
    onSubmit: async ({ name }) => {
      name = name.trim();
      const bad = checkName(name);
      if (bad) throw new Error(bad);
      if (dir === state.dir && state.entries.some((e) => e.name === name)) throw new Error(t('mkdir.exists', { name }));
      try {
        await api.mkdir(joinPath(dir, name));
      } catch (e) {
        throw failure('mkdir.failed', e);
      }
      toast(t('mkdir.done', { name }), 'ok');
      await refresh();
      return { focus: name };
    },
  }));
}

export function renameEntry(e) {
  const dir = state.dir;
  const dot = e.isDir ? -1 : e.name.lastIndexOf('.');
  return withFocus(formDialog({
    title: t('rename.title', { name: e.name }),
    fields: [{ name: 'name', label: t('rename.label'), value: e.name, select: [0, dot > 0 ? dot : e.name.length] }],
    submitLabel: t('rename.submit'),
    onSubmit: async ({ name }) => {
      name = name.trim();
      const bad = checkName(name);
      if (bad) throw new Error(bad);
      if (name === e.name) return;
      try {
        await api.move(joinPath(dir, e.name), joinPath(dir, name));
      } catch (err) {
        if (/file already exists/.test(err.message)) throw failure('rename.exists', err, { name });
        throw failure('rename.failed', err);
      }
      uploads.forgetListings();
      toast(t('rename.done', { from: e.name, to: name }), 'ok');
      await refresh();
      return { focus: name };
    },
  }));
}

/** Moves one entry or a selection into a folder picked or typed. */
export function moveEntries(entries) {
  const dir = state.dir;
  const froms = entries.map((e) => ({ e, from: joinPath(dir, e.name) }));
  const picker = folderPicker(froms.filter((f) => f.e.isDir).map((f) => f.from));
  const one = entries.length === 1;
  return withFocus(formDialog({
    title: one ? t('move.title', { name: entries[0].name }) : t('move.titleMany', { count: entries.length }),
    fields: [{ name: 'dest', label: t('move.label'), value: dir, hint: t('move.hint') }],
    extra: picker.box,
    onOpen: (inputs) => picker.attach(inputs.dest),
    submitLabel: t('move.submit'),
    onSubmit: async ({ dest }) => {
      const target = normalizePath(dest.trim());
      for (const { e, from } of froms) {
        if (joinPath(target, e.name) === from) throw new Error(one ? t('move.already') : t('move.alreadyName', { name: e.name }));
        if (e.isDir && (target === from || target.startsWith(from + '/'))) throw new Error(t('move.intoItself'));
      }
      let meta;
      try {
        meta = await api.metadata(target);
      } catch (err) {
        throw failure('move.noFolder', err, { path: target });
      }
      if (!meta.isDir) throw new Error(t('move.isFile', { path: target }));
      const failed = [];
      for (const { e, from } of froms) {
        try {
          await api.move(from, joinPath(target, e.name));
        } catch (err) {
          const exists = /file already exists/.test(err.message);
          failed.push(failure(exists ? 'move.exists' : (one ? 'move.failed' : 'move.failedName'), err, { name: e.name, where: target }).message);
        }
      }
      uploads.forgetListings();
      const moved = froms.length - failed.length;
      if (moved) clearSelection();
      await refresh();
      if (failed.length) {
        // Those that moved stay moved; the dialog tells what did not.
        throw new Error(moved ? `${t('move.partial', { count: moved })} ${failed.join(' ')}` : failed.join(' '));
      }
      toast(one ? t('move.done', { name: entries[0].name, where: where(target) }) : t('move.doneMany', { count: moved, where: where(target) }), 'ok');
      return { focus: '' };
    },
  }));
}

/** Deletes one entry or a selection after asking; the focus starts on Cancel. */
export function deleteEntries(entries) {
  const dir = state.dir;
  const one = entries.length === 1;
  const folders = entries.filter((e) => e.isDir).length;
  let description;
  if (one) {
    description = t(entries[0].isDir ? 'delete.folder' : 'delete.file');
  } else {
    description = t('delete.many', { count: entries.length, folders });
  }
  return withFocus(formDialog({
    title: one ? t('delete.title', { name: entries[0].name }) : t('delete.titleMany', { count: entries.length }),
    description,
    extra: one ? null : h('ul', { class: 'dialog-names' }, entries.slice(0, 5).map((e) => h('li', {}, e.name)),
      entries.length > 5 ? h('li', { class: 'muted' }, t('delete.more', { count: entries.length - 5 })) : null),
    submitLabel: one ? t('delete.submit') : t('delete.submitMany', { count: entries.length }),
    danger: true,
    focus: 'cancel',
    onSubmit: async () => {
      const failed = [];
      for (const e of entries) {
        try {
          await api.remove(joinPath(dir, e.name));
        } catch (err) {
          failed.push(failure(one ? 'delete.failed' : 'delete.failedName', err, { name: e.name }).message);
        }
      }
      uploads.forgetListings();
      const gone = entries.length - failed.length;
      if (gone) clearSelection();
      if (gone) await refresh();
      if (failed.length) throw new Error(gone ? `${t('delete.partial', { count: gone })} ${failed.join(' ')}` : failed.join(' '));
      toast(one ? t('delete.done', { name: entries[0].name }) : t('delete.doneMany', { count: gone }), 'ok');
      return { focus: '' };
    },
  }));
}

/** The zip route's address for entries of the open folder, as seen from the page. */
export function zipUrl(entries) {
  const q = new URLSearchParams();
  for (const e of entries) q.append('fp', joinPath(state.dir, e.name));
  return apiUrl(`/v1/fs/zip?${q}`);
}

/** Starts the download of a selection as one zip file. */
export function downloadZip(entries) {
  const a = h('a', { href: zipUrl(entries), download: '' });
  document.body.append(a);
  a.click();
  a.remove();
}
