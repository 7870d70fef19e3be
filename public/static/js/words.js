// Errors in words for people: what happened, in the client's language, with
// the server's own text kept apart as a details line for the technically
// minded.

import { ApiError } from './api.js';
import { t } from './i18n.js';
import { h } from './util.js';

/** The key of a plain description of an error from the API. */
function kind(e, { folder = false } = {}) {
  const m = e?.message || '';
  if (e instanceof ApiError && e.network) return 'err.network';
  if (/already exists/.test(m)) return 'err.exists';
  if (/no space left|disk quota/i.test(m)) return 'err.full';
  if (/fail to lock the file/.test(m)) return 'err.busy';
  if (e?.status === 413 || /too large/i.test(m)) return 'err.tooLarge';
  if (/no such file|not found|not exist|stat /i.test(m) || e?.status === 404) return folder ? 'err.folderNotFound' : 'err.notFound';
  if (e?.status === 401) return 'err.session';
  if (e?.status === 403) return 'err.denied';
  return 'err.other';
}

/** {text, details}: a sentence for the error, and the server's words. */
export function explain(e, opts) {
  return { text: t(kind(e, opts)), details: e?.message || String(e) };
}

/** "What went wrong. Details: server text" as one string (for notices). */
export function explainText(e, opts) {
  const x = explain(e, opts);
  return `${x.text} ${t('details', { text: x.details })}`;
}

/** The two lines as elements: the sentence, and the details in a smaller line. */
export function explainNodes(e, opts) {
  const x = explain(e, opts);
  return [h('span', { class: 'err-text' }, x.text), ' ', h('span', { class: 'err-details' }, t('details', { text: x.details }))];
}

/** The caller's sentence for what failed, with the server's words after it, as an Error for dialogs. */
export function failure(key, e, values = {}) {
  return new Error(`${t(key, values)} ${t('details', { text: e?.message || String(e) })}`);
}
