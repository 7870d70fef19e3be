// What can be done to entries: new folder, rename, move, delete (one entry or
// a selection), download a selection as zip. The dialogs act on the folder
// they were opened in, even when the view moves on under them (the Back key
// works while a dialog is open).

import { api } from './api.js';
import { state, uploads } from './state.js';
import { formDialog } from './dialogs.js';
import { toast } from './toast.js';
import { folderPicker } from './picker.js';
import { focusEntry, clearSelection } from './listing.js';
import { h, normalizePath, joinPath, checkName } from './util.js';

let refresh = async () => {};
/** Set once by the browser view: redraws the listing and resolves when drawn. */
export function setRefresh(fn) { refresh = fn; }

const where = (dir) => (dir === '/' ? 'Files' : dir);

/** After a dialog that changed the listing, puts the focus back into it. */
async function withFocus(dialog) {
  const r = await dialog;
  if (r && typeof r === 'object' && 'focus' in r) focusEntry(r.focus);
  return r;
}

export function newFolder() {
  const dir = state.dir;
  return withFocus(formDialog({
    title: 'New folder',
    description: `In ${where(dir)}`,
    fields: [{ name: 'name', label: 'Folder name' }],
    submitLabel: 'Create',
    onSubmit: async ({ name }) => {
      name = name.trim();
      const bad = checkName(name);
      if (bad) throw new Error(bad);
      if (dir === state.dir && state.entries.some((e) => e.name === name)) throw new Error(`"${name}" already exists here.`);
      try {
        await api.mkdir(joinPath(dir, name));
      } catch (e) {
        throw new Error(`The folder was not created: ${e.message}`);
      }
      toast(`Folder "${name}" created.`, 'ok');
      await refresh();
      return { focus: name };
    },
  }));
}

export function renameEntry(e) {
  const dir = state.dir;
  const dot = e.isDir ? -1 : e.name.lastIndexOf('.');
  return withFocus(formDialog({
    title: `Rename "${e.name}"`,
    fields: [{ name: 'name', label: 'New name', value: e.name, select: [0, dot > 0 ? dot : e.name.length] }],
    submitLabel: 'Rename',
    onSubmit: async ({ name }) => {
      name = name.trim();
      const bad = checkName(name);
      if (bad) throw new Error(bad);
      if (name === e.name) return;
      try {
        await api.move(joinPath(dir, e.name), joinPath(dir, name));
      } catch (err) {
        if (/file already exists/.test(err.message)) throw new Error(`"${name}" already exists here (${err.message}).`);
        throw new Error(`Not renamed: ${err.message}`);
      }
      uploads.forgetListings();
      toast(`Renamed "${e.name}" to "${name}".`, 'ok');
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
    title: one ? `Move "${entries[0].name}"` : `Move ${entries.length} entries`,
    fields: [{
      name: 'dest', label: 'Destination folder', value: dir,
      hint: 'Type a folder path such as /photos/2024, or pick one below. The folder must exist.',
    }],
    extra: picker.box,
    onOpen: (inputs) => picker.attach(inputs.dest),
    submitLabel: 'Move',
    onSubmit: async ({ dest }) => {
      const target = normalizePath(dest.trim());
      for (const { e, from } of froms) {
        if (joinPath(target, e.name) === from) throw new Error(one ? 'It is already in that folder.' : `"${e.name}" is already in that folder.`);
        if (e.isDir && (target === from || target.startsWith(from + '/'))) throw new Error('A folder cannot be moved into itself.');
      }
      let meta;
      try {
        meta = await api.metadata(target);
      } catch (err) {
        throw new Error(`The folder "${target}" was not found (${err.message}).`);
      }
      if (!meta.isDir) throw new Error(`"${target}" is a file, not a folder.`);
      const failed = [];
      for (const { e, from } of froms) {
        try {
          await api.move(from, joinPath(target, e.name));
        } catch (err) {
          const why = /file already exists/.test(err.message) ? `"${e.name}" already exists in ${target} (${err.message}).` : `"${e.name}" was not moved: ${err.message}`;
          failed.push(why);
        }
      }
      uploads.forgetListings();
      const moved = froms.length - failed.length;
      if (moved) clearSelection();
      await refresh();
      if (failed.length) {
        // Those that moved stay moved; the dialog tells what did not.
        throw new Error(moved ? `${moved} moved. ${failed.join(' ')}` : (one ? failed[0].replace(/^"[^"]*" was not moved: /, 'Not moved: ') : failed.join(' ')));
      }
      toast(one ? `Moved "${entries[0].name}" to ${where(target)}.` : `Moved ${moved} entries to ${where(target)}.`, 'ok');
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
    description = entries[0].isDir
      ? 'The folder and everything in it will be deleted. This cannot be undone.'
      : 'The file will be deleted. This cannot be undone.';
  } else {
    description = `${entries.length} entries will be deleted${folders ? `, among them ${folders === 1 ? 'one folder' : `${folders} folders`} with everything in ${folders === 1 ? 'it' : 'them'}` : ''}. This cannot be undone.`;
  }
  return withFocus(formDialog({
    title: one ? `Delete "${entries[0].name}"?` : `Delete ${entries.length} entries?`,
    description,
    extra: one ? null : h('ul', { class: 'dialog-names' }, entries.slice(0, 5).map((e) => h('li', {}, e.name)),
      entries.length > 5 ? h('li', { class: 'muted' }, `and ${entries.length - 5} more`) : null),
    submitLabel: one ? 'Delete' : `Delete ${entries.length} entries`,
    danger: true,
    focus: 'cancel',
    onSubmit: async () => {
      const failed = [];
      for (const e of entries) {
        try {
          await api.remove(joinPath(dir, e.name));
        } catch (err) {
          failed.push(one ? `Not deleted: ${err.message}` : `"${e.name}" was not deleted: ${err.message}`);
        }
      }
      uploads.forgetListings();
      const gone = entries.length - failed.length;
      if (gone) clearSelection();
      if (gone) await refresh();
      if (failed.length) throw new Error(gone ? `${gone} deleted. ${failed.join(' ')}` : failed.join(' '));
      toast(one ? `Deleted "${entries[0].name}".` : `Deleted ${gone} entries.`, 'ok');
      return { focus: '' };
    },
  }));
}

/** The zip route's address for entries of the open folder (relative to the page). */
export function zipUrl(entries) {
  const q = new URLSearchParams();
  for (const e of entries) q.append('fp', joinPath(state.dir, e.name));
  return `v1/fs/zip?${q}`;
}

/** Starts the download of a selection as one zip file. */
export function downloadZip(entries) {
  const a = h('a', { href: zipUrl(entries), download: '' });
  document.body.append(a);
  a.click();
  a.remove();
}
