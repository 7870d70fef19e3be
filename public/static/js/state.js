// What the views share: the open folder and its entries, the upload engine,
// and the elements of the view on screen.

import { UploadManager } from './uploads.js';
import { t } from './i18n.js';

export const USER_KEY = 'ferrydock.user';
const SORT_KEY = 'ferrydock.sort';

function loadSort() {
  try {
    const s = JSON.parse(localStorage.getItem(SORT_KEY));
    if (s && ['name', 'size', 'time'].includes(s.key)) return { key: s.key, asc: !!s.asc };
  } catch { /* fall through */ }
  return { key: 'name', asc: true };
}

export function saveSort() {
  localStorage.setItem(SORT_KEY, JSON.stringify(state.sort));
}

export const state = {
  view: 'boot', // boot, login, browser
  page: '', // '' for the folder listing, else a registered view's id
  dir: '/',
  entries: [],
  listError: null,
  loading: false,
  sort: loadSort(),
  filter: '',
  listSeq: 0,
};

export const uploads = new UploadManager();

/** Elements of the view on screen; replaced when the view is built again. */
export const ui = {};

export function resetUi(next) {
  for (const k of Object.keys(ui)) delete ui[k];
  Object.assign(ui, next);
}

/** How a folder is named in sentences: the top one is "Files". */
export function folderLabel(dir) {
  return dir === '/' ? t('files') : dir;
}
