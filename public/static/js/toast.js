// Notices in a corner of the screen: a few at a time, errors kept longest.

import { h, icon } from './util.js';
import { t } from './i18n.js';

// A stack of notices taller than this would cover the buttons under it.
const MAX_TOASTS = 3;

/** Shows a notice; kind is info, ok or error. Returns it, with update(text). */
export function toast(message, kind = 'info') {
  const toastBox = document.getElementById('toasts');
  const text = h('span', { class: 'toast-text' }, message);
  const el = h('div', { class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    text,
    h('button', { class: 'icon-btn', type: 'button', 'aria-label': t('dismissMessage'), onclick: () => el.remove() }, icon('close')));
  let timer = 0;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => el.remove(), kind === 'error' ? 15000 : 5000);
  };
  /** Replaces the text and gives the notice its full time again. */
  el.update = (next) => { text.textContent = next; arm(); };
  toastBox.append(el);
  arm();
  // The oldest give way, errors last, so that the newest stay readable.
  while (toastBox.children.length > MAX_TOASTS) {
    const old = [...toastBox.children].find((t) => !t.classList.contains('error')) || toastBox.firstElementChild;
    old.remove();
  }
  return el;
}
