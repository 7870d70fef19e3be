// The folder listing: a windowed grid that draws only the rows in sight (and
// the one holding the keyboard's place), sorted and filtered on the data.
// Rows have one fixed height (--row-h in app.css), so a row's place follows
// from its index and 100,000 entries cost no more elements than 40.
//
// Keyboard: the grid is one Tab stop. Up/Down, Home/End and PageUp/PageDown
// move between rows, Left/Right between the controls of a row, Space selects,
// Enter opens, Delete deletes, Ctrl+A selects all, Escape clears the selection.

import { api } from './api.js';
import { state, ui, saveSort, folderLabel } from './state.js';
import { h, icon, formatBytes, formatTime, joinPath } from './util.js';
import { iconFor, viewerKind } from './filetypes.js';
import { extraRowActions, allRowActions } from './ext.js';
import { t } from './i18n.js';

// Rows drawn beyond each edge of the screen, so that scrolling shows no gap.
const OVERSCAN = 6;
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

let handlers = {}; // open, rename, move, remove, bulk..., extra(action, entry), hrefFor
let sorted = []; // every entry, in the order shown
let view = []; // the entries that pass the filter
let indexOf = new Map(); // name -> index in view
let rows = new Map(); // name -> drawn <tr>
let rowH = 44;
let phone = false;
const selected = new Set();
let anchor = null; // where a Shift range starts
const cursor = { name: null, col: 'name' }; // the grid's one Tab stop
let scheduled = 0;

const isPhone = () => matchMedia('(max-width: 640px)').matches;

/** handlers: {hrefFor(dir), open(entry), rename(entry), move(entries), remove(entries), zip(entries), extra(action, entry)}. */
export function configureListing(h) {
  handlers = h;
}

export function selectedEntries() {
  return sorted.filter((e) => selected.has(e.name));
}

export function viewEntries() {
  return view;
}

/** Builds the listing's frame: tools, selection bar, the grid and its states. */
export function buildListing() {
  const filter = h('input', {
    id: 'filter', type: 'search', class: 'filter-input', placeholder: t('filter.placeholder'), autocomplete: 'off', spellcheck: 'false',
  });
  filter.addEventListener('input', () => {
    state.filter = filter.value;
    applyFilter();
    // The narrowed list starts at its first match, not somewhere past its end.
    const over = ui.tbody.getBoundingClientRect().top - ui.thead.getBoundingClientRect().bottom;
    if (over < 0) scrollBy(0, over);
    drawRows(true);
  });
  filter.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' && view.length) { e.preventDefault(); moveTo(0, 'name'); }
  });
  const selectAll = h('input', { type: 'checkbox', 'aria-label': t('selectAll'), class: 'sel-all' });
  selectAll.addEventListener('change', () => {
    if (selectAll.checked) for (const e of view) selected.add(e.name);
    else selected.clear();
    syncSelection();
  });
  const head = h('thead', { role: 'rowgroup' }, h('tr', { role: 'row', 'aria-rowindex': 1 },
    h('th', { role: 'columnheader', class: 'c-sel' }, selectAll),
    sortHeader('name', t('col.name'), 'c-name'),
    sortHeader('size', t('col.size'), 'c-size'),
    sortHeader('time', t('col.time'), 'c-time'),
    h('th', { role: 'columnheader', class: 'c-actions' }, h('span', { class: 'visually-hidden' }, t('col.actions')))));
  const tbody = h('tbody', { role: 'rowgroup' });
  const table = h('table', { class: 'files', role: 'grid', 'aria-multiselectable': 'true' }, head, tbody);
  const count = h('p', { class: 'list-count', role: 'status' });
  const selbar = h('div', { class: 'selbar', role: 'region', 'aria-label': t('selection'), hidden: true },
    h('span', { class: 'sel-count' }),
    h('button', { type: 'button', class: 'btn small', dataset: { bulk: 'zip' } }, icon('archive'), t('zip')),
    h('button', { type: 'button', class: 'btn small', dataset: { bulk: 'move' } }, icon('move'), t('bulkMove')),
    h('button', { type: 'button', class: 'btn small danger-text', dataset: { bulk: 'delete' } }, icon('trash'), t('bulkDelete')),
    h('button', { type: 'button', class: 'btn small ghost', dataset: { bulk: 'clear' } }, t('clearSelection')));
  selbar.addEventListener('click', (e) => {
    const act = e.target.closest('[data-bulk]')?.dataset.bulk;
    if (!act) return;
    const picked = selectedEntries();
    if (act === 'clear') { selected.clear(); syncSelection(); return; }
    if (!picked.length) return;
    if (act === 'zip') handlers.zip?.(picked);
    if (act === 'move') handlers.move?.(picked);
    if (act === 'delete') handlers.remove?.(picked);
  });
  const stateBox = h('div', { class: 'list-state', hidden: true });
  const noMatch = h('p', { class: 'no-match muted', hidden: true });
  const box = h('div', { class: 'listing' },
    h('div', { class: 'list-tools' },
      h('div', { class: 'filter' },
        h('label', { for: 'filter', class: 'visually-hidden' }, t('filter')), icon('search'), filter),
      count),
    selbar, table, noMatch, stateBox);
  tbody.addEventListener('click', onClick);
  tbody.addEventListener('keydown', onKey);
  tbody.addEventListener('focusin', onFocusIn);
  Object.assign(ui, { listing: box, table, thead: head, tbody, filter, selectAll, count, selbar, stateBox, noMatch });
  return box;
}

function sortHeader(key, label, cls) {
  const btn = h('button', { type: 'button', class: 'sort-btn' }, label, h('span', { class: 'sort-mark', 'aria-hidden': 'true' }));
  btn.addEventListener('click', () => {
    performance.mark('sort-start');
    const active = state.sort.key === key;
    state.sort = { key, asc: active ? !state.sort.asc : true };
    saveSort();
    sortEntries();
    applyFilter();
    drawRows(true);
    performance.mark('sort-drawn');
  });
  return h('th', { role: 'columnheader', class: cls, dataset: { sort: key } }, btn);
}

function syncSortMarks() {
  for (const th of ui.thead.querySelectorAll('th[data-sort]')) {
    const active = th.dataset.sort === state.sort.key;
    th.setAttribute('aria-sort', active ? (state.sort.asc ? 'ascending' : 'descending') : 'none');
    th.querySelector('.sort-mark').textContent = active ? (state.sort.asc ? '▲' : '▼') : '';
  }
}

// ---------- data ----------

/** Takes a new listing of the open folder (or its error) and draws it. */
export function showEntries({ folderChanged = false } = {}) {
  const kept = folderChanged ? null : focusInGrid();
  if (folderChanged) {
    selected.clear();
    anchor = null;
    cursor.name = null;
    cursor.col = 'name';
    state.filter = '';
    if (ui.filter) ui.filter.value = '';
  }
  // Names are ranked once per listing: every later sort is by numbers.
  const byName = [...state.entries].sort((a, b) => collator.compare(a.name, b.name));
  byName.forEach((e, i) => { e._rank = i; e._t = Date.parse(e.modTime) || 0; });
  const names = new Set(byName.map((e) => e.name));
  for (const n of selected) if (!names.has(n)) selected.delete(n);
  sorted = byName;
  sortEntries();
  applyFilter();
  drawRows(true, kept);
}

function sortEntries() {
  const { key, asc } = state.sort;
  const sign = asc ? 1 : -1;
  sorted.sort((a, b) => {
    if (a.isDir !== b.isDir) return a.isDir ? -1 : 1; // folders first, whatever the order
    let c = 0;
    if (key === 'size' && !a.isDir) c = a.size - b.size;
    else if (key === 'time') c = a._t - b._t;
    return sign * (c || a._rank - b._rank);
  });
}

function foldKey(s) {
  return s.normalize('NFKC').toLocaleLowerCase();
}

function applyFilter() {
  const q = foldKey(state.filter.trim());
  view = q ? sorted.filter((e) => (e._k ??= foldKey(e.name)).includes(q)) : sorted;
  indexOf = new Map(view.map((e, i) => [e.name, i]));
  if (cursor.name === null || !indexOf.has(cursor.name)) {
    cursor.name = view[0]?.name ?? null;
    cursor.col = 'name';
  }
}

// ---------- drawing ----------

/** Draws the rows in sight; `rebuild` makes every row anew (the data changed). */
function drawRows(rebuild = false, kept = rebuild ? focusInGrid() : null) {
  if (!ui.tbody) return;
  const box = ui.stateBox;
  const total = sorted.length;
  ui.listing.toggleAttribute('data-empty', !total);
  if (state.listError || !total) {
    ui.table.hidden = true;
    ui.noMatch.hidden = true;
    box.hidden = false;
    box.replaceChildren(...(state.listError ? errorState() : emptyState()));
    for (const tr of rows.values()) tr.remove();
    rows = new Map();
    ui.count.textContent = '';
    syncSelection();
    return;
  }
  box.hidden = true;
  ui.table.hidden = false;
  phone = isPhone();
  rowH = parseFloat(getComputedStyle(ui.table).getPropertyValue('--row-h')) || 44;
  ui.table.setAttribute('aria-rowcount', String(view.length + 1));
  ui.table.setAttribute('aria-label', t('contents', { where: folderLabel(state.dir) }));
  ui.tbody.style.height = `${view.length * rowH}px`;
  // One width for the actions column, so that the header stands over it.
  ui.table.style.setProperty('--actions', String(4 + allRowActions().length));
  ui.noMatch.hidden = view.length > 0;
  if (!view.length) ui.noMatch.textContent = t('noMatch', { q: state.filter.trim() });
  ui.count.textContent = view.length === total ? t('items', { count: total }) : t('itemsOf', { shown: view.length, count: total });
  syncSortMarks();
  if (rebuild) {
    for (const tr of rows.values()) tr.remove();
    rows = new Map();
  }
  if (kept) {
    cursor.name = indexOf.has(kept.name) ? kept.name : view[Math.min(kept.index, view.length - 1)]?.name ?? null;
    cursor.col = indexOf.has(kept.name) ? kept.col : 'name';
  }
  drawWindow();
  syncSelection();
  if (kept) focusCursor();
}

function emptyState() {
  // Touch screens have nothing to drop.
  return [icon('folder'), h('h2', {}, t('empty.title')),
    h('p', { class: 'muted' }, t(matchMedia('(pointer: coarse)').matches ? 'empty.touch' : 'empty.drop'))];
}

function errorState() {
  return [h('div', { class: 'empty error-state', role: 'alert' },
    h('h2', {}, t('error.title')),
    h('p', {}, handlers.explain ? handlers.explain(state.listError) : String(state.listError?.message || state.listError)),
    h('div', { class: 'row-gap' },
      h('button', { type: 'button', class: 'btn', onclick: () => handlers.refresh?.() }, icon('retry'), t('retry')),
      state.dir !== '/' ? h('a', { class: 'btn ghost', href: '#/' }, icon('home'), t('goHome')) : null))];
}

function range() {
  const n = view.length;
  if (!n) return [0, -1];
  const top = ui.tbody.getBoundingClientRect().top;
  const first = Math.floor(Math.max(0, -top) / rowH) - OVERSCAN;
  const last = Math.ceil(Math.max(0, innerHeight - top) / rowH) + OVERSCAN;
  return [Math.max(0, first), Math.min(n - 1, last)];
}

function drawWindow() {
  const [first, last] = range();
  const want = [];
  const ci = cursor.name === null ? -1 : indexOf.get(cursor.name) ?? -1;
  if (ci >= 0 && ci < first) want.push(ci);
  for (let i = first; i <= last; i++) want.push(i);
  if (ci > last) want.push(ci);
  const next = new Map();
  for (const i of want) {
    const e = view[i];
    let tr = rows.get(e.name);
    if (!tr) tr = makeRow(e);
    tr.style.transform = `translateY(${i * rowH}px)`;
    tr.setAttribute('aria-rowindex', String(i + 2));
    next.set(e.name, tr);
  }
  for (const [name, tr] of rows) if (next.get(name) !== tr) tr.remove();
  rows = next;
  // In index order, moving nothing that is already in place: a moved row
  // would lose the keyboard focus.
  let ref = ui.tbody.firstElementChild;
  for (const tr of next.values()) {
    if (tr === ref) ref = ref.nextElementSibling;
    else ui.tbody.insertBefore(tr, ref);
  }
  markTabStop();
}

/** Redraws the window after a scroll or resize, once per frame. */
export function scheduleWindow() {
  if (scheduled || state.view !== 'browser' || !ui.tbody) return;
  scheduled = requestAnimationFrame(() => {
    scheduled = 0;
    if (!ui.tbody?.isConnected || ui.table.hidden) return;
    if (isPhone() !== phone || parseFloat(getComputedStyle(ui.table).getPropertyValue('--row-h')) !== rowH) drawRows(true);
    else drawWindow();
  });
}
addEventListener('scroll', scheduleWindow, { passive: true });
addEventListener('resize', scheduleWindow);

let folderWord = '';
function makeRow(e) {
  folderWord ||= t('folder');
  const path = joinPath(state.dir, e.name);
  const url = e.isDir ? null : api.downloadUrl(path);
  const name = e.isDir
    ? h('a', { href: handlers.hrefFor(path), class: 'entry-name', tabindex: -1, dataset: { col: 'name' } }, icon('folder'), h('span', {}, e.name))
    : h('a', { href: url, download: e.name, class: 'entry-name', tabindex: -1, dataset: { col: 'name' }, title: t(viewerKind(e.name) ? 'act.openName' : 'act.downloadName', { name: e.name }) }, icon(iconFor(e)), h('span', {}, e.name));
  let actions;
  if (phone) {
    actions = h('button', { type: 'button', class: 'icon-btn', tabindex: -1, 'aria-label': t('act.menuName', { name: e.name }), title: t('act.menu'), dataset: { col: 'menu', act: 'menu' } }, icon('more'));
  } else {
    actions = h('div', { class: 'row-actions' },
      e.isDir ? h('span', { class: 'icon-gap' }) : h('a', { class: 'icon-btn', href: url, download: e.name, tabindex: -1, 'aria-label': t('act.downloadName', { name: e.name }), title: t('act.download'), dataset: { col: 'download' } }, icon('download')),
      actionButton('rename', t('act.renameName', { name: e.name }), t('act.rename'), 'rename'),
      actionButton('move', t('act.moveName', { name: e.name }), t('act.move'), 'move'),
      extraRowActions(e).map((a) => actionButton(a.id, a.label(e.name, e), a.title, a.icon)),
      actionButton('delete', t('act.deleteName', { name: e.name }), t('act.delete'), 'trash', 'danger'));
  }
  const sel = selected.has(e.name);
  const box = h('input', { type: 'checkbox', tabindex: -1, 'aria-label': t('select', { name: e.name }), dataset: { col: 'sel' } });
  box.checked = sel;
  return h('tr', { role: 'row', class: `${e.isDir ? 'is-dir' : 'is-file'}${sel ? ' selected' : ''}`, 'aria-selected': String(sel), dataset: { name: e.name } },
    h('td', { role: 'gridcell', class: 'c-sel' }, box),
    h('td', { role: 'gridcell', class: 'c-name' }, name),
    h('td', { role: 'gridcell', class: 'c-size' }, e.isDir ? h('span', { class: 'muted' }, folderWord) : formatBytes(e.size)),
    h('td', { role: 'gridcell', class: 'c-time' }, h('time', { datetime: e.modTime }, formatTime(e.modTime))),
    h('td', { role: 'gridcell', class: 'c-actions' }, actions));
}

function actionButton(act, label, title, iconName, cls = '') {
  return h('button', { type: 'button', class: `icon-btn ${cls}`, tabindex: -1, 'aria-label': label, title, dataset: { col: act, act } }, icon(iconName));
}

// ---------- focus: one Tab stop ----------

function controls(tr) {
  return [...tr.querySelectorAll('[data-col]')];
}

function cursorControl() {
  const tr = cursor.name === null ? null : rows.get(cursor.name);
  if (!tr) return null;
  const all = controls(tr);
  return all.find((c) => c.dataset.col === cursor.col) || all.find((c) => c.dataset.col === 'name');
}

function markTabStop() {
  const want = cursorControl();
  for (const el of ui.tbody.querySelectorAll('[tabindex="0"]')) if (el !== want) el.tabIndex = -1;
  if (want) want.tabIndex = 0;
}

function focusCursor() {
  const el = cursorControl();
  if (el) el.focus({ preventScroll: true });
  else (ui.filter || ui.listing)?.focus();
}

/** Where the focus is in the grid, to find it again after a redraw. */
function focusInGrid() {
  const el = document.activeElement;
  const tr = el?.closest?.('tbody tr[data-name]');
  if (!tr || !ui.tbody?.contains(tr)) return null;
  return { name: tr.dataset.name, col: el.dataset.col || 'name', index: indexOf.get(tr.dataset.name) ?? 0 };
}

/** Puts the keyboard focus on an entry's name (or the first row), scrolled into sight. */
export function focusEntry(name) {
  const i = indexOf.has(name) ? indexOf.get(name) : 0;
  if (!view.length) {
    (document.querySelector('.toolbar-actions .btn'))?.focus();
    return;
  }
  moveTo(i, 'name');
}

function moveTo(i, col = cursor.col) {
  if (!view.length) return;
  i = Math.max(0, Math.min(view.length - 1, i));
  cursor.name = view[i].name;
  cursor.col = col;
  ensureVisible(i);
  drawWindow();
  focusCursor();
}

function ensureVisible(i) {
  const top = ui.tbody.getBoundingClientRect().top + i * rowH;
  const headBottom = ui.thead.getBoundingClientRect().bottom;
  if (top < headBottom) scrollBy(0, top - headBottom);
  else if (top + rowH > innerHeight) scrollBy(0, top + rowH - innerHeight);
}

function onFocusIn(e) {
  const tr = e.target.closest('tr[data-name]');
  if (!tr) return;
  cursor.name = tr.dataset.name;
  cursor.col = e.target.dataset.col || 'name';
  markTabStop();
}

function entryOf(tr) {
  const i = indexOf.get(tr?.dataset.name);
  return i === undefined ? null : view[i];
}

function onKey(e) {
  const tr = e.target.closest('tr[data-name]');
  if (!tr) return;
  const i = indexOf.get(tr.dataset.name);
  const entry = view[i];
  const page = Math.max(1, Math.floor((innerHeight - ui.thead.getBoundingClientRect().bottom) / rowH) - 1);
  const moves = { ArrowDown: i + 1, ArrowUp: i - 1, Home: 0, End: view.length - 1, PageDown: i + page, PageUp: i - page };
  if (e.key in moves && !e.altKey) {
    e.preventDefault();
    const to = Math.max(0, Math.min(view.length - 1, moves[e.key]));
    if (e.shiftKey) {
      anchor ??= entry.name;
      selectRange(anchor, view[to].name, true);
    }
    moveTo(to);
    return;
  }
  if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
    const all = controls(tr);
    const at = all.indexOf(e.target);
    const to = all[at + (e.key === 'ArrowRight' ? 1 : -1)];
    if (to) { e.preventDefault(); cursor.col = to.dataset.col; markTabStop(); to.focus(); }
    return;
  }
  if (e.key === ' ' && e.target.tagName === 'A') {
    e.preventDefault();
    if (e.shiftKey && anchor) selectRange(anchor, entry.name, false);
    else toggle(entry.name);
    return;
  }
  if ((e.key === 'a' || e.key === 'A') && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    for (const v of view) selected.add(v.name);
    syncSelection();
    return;
  }
  if (e.key === 'Escape' && selected.size) {
    selected.clear();
    syncSelection();
    return;
  }
  if (e.key === 'Delete') {
    e.preventDefault();
    handlers.remove?.(selected.size ? selectedEntries() : [entry]);
    return;
  }
  if (e.key === 'F2') {
    e.preventDefault();
    handlers.rename?.(entry);
  }
}

function onClick(e) {
  const tr = e.target.closest('tr[data-name]');
  const entry = entryOf(tr);
  if (!entry) return;
  const target = e.target.closest('[data-col]');
  const col = target?.dataset.col;
  if (col === 'sel') {
    if (e.shiftKey && anchor) selectRange(anchor, entry.name, false);
    else toggle(entry.name);
    return;
  }
  const multi = e.ctrlKey || e.metaKey;
  if (col === 'name' || !target) {
    if (multi || e.shiftKey) {
      e.preventDefault();
      if (e.shiftKey && anchor) selectRange(anchor, entry.name, multi);
      else toggle(entry.name);
      return;
    }
    if (!target) return;
    if (!entry.isDir && viewerKind(entry.name)) {
      e.preventDefault();
      handlers.open?.(entry);
    }
    return;
  }
  const act = target.dataset.act;
  if (!act) return; // the Download link does its own work
  if (act === 'menu') handlers.menu?.(entry);
  else if (act === 'rename') handlers.rename?.(entry);
  else if (act === 'move') handlers.move?.([entry]);
  else if (act === 'delete') handlers.remove?.([entry]);
  else handlers.extra?.(act, entry);
}

// ---------- selection ----------

function toggle(name) {
  if (selected.has(name)) selected.delete(name); else selected.add(name);
  anchor = name;
  syncSelection();
}

/** Selects the rows from a to b; `add` keeps what was selected before. */
function selectRange(a, b, add) {
  const i = indexOf.get(a);
  const j = indexOf.get(b);
  if (i === undefined || j === undefined) { toggle(b); return; }
  if (!add) selected.clear();
  for (let k = Math.min(i, j); k <= Math.max(i, j); k++) selected.add(view[k].name);
  syncSelection();
}

export function clearSelection() {
  selected.clear();
  syncSelection();
}

function syncSelection() {
  if (!ui.tbody) return;
  for (const [name, tr] of rows) {
    const on = selected.has(name);
    tr.classList.toggle('selected', on);
    tr.setAttribute('aria-selected', String(on));
    const box = tr.querySelector('[data-col="sel"]');
    if (box.checked !== on) box.checked = on;
  }
  const shown = view.filter((e) => selected.has(e.name)).length;
  ui.selectAll.checked = view.length > 0 && shown === view.length;
  ui.selectAll.indeterminate = shown > 0 && shown < view.length;
  const n = selected.size;
  ui.selbar.hidden = n === 0;
  ui.selbar.querySelector('.sel-count').textContent = t('selected', { count: n });
  const zip = ui.selbar.querySelector('[data-bulk="zip"]');
  zip.hidden = !handlers.zip;
}
