// Signing in and out and changing the password.

import { api, ApiError } from './api.js';
import { state, uploads, USER_KEY } from './state.js';
import { formDialog, closeAllDialogs } from './dialogs.js';
import { toast } from './toast.js';
import { h, icon } from './util.js';
import { t } from './i18n.js';
import { failure, explainText } from './words.js';

let onSignedIn = () => {};
/** The browser view to show after signing in. */
export function setSignedIn(fn) { onSignedIn = fn; }

export function brand() {
  return h('span', { class: 'brand' },
    h('span', { class: 'brand-mark', 'aria-hidden': 'true' }, icon('upload')),
    h('span', { class: 'brand-name' }, 'ferrydock'));
}

export function showLogin(message = '', kind = 'error') {
  const root = document.getElementById('app');
  state.view = 'login';
  closeAllDialogs();
  document.title = t('login.pageTitle');
  const err = h('p', { class: kind === 'error' ? 'form-error' : 'form-note', role: kind === 'error' ? 'alert' : 'status', hidden: !message }, message);
  const user = h('input', { id: 'login-user', name: 'user', autocomplete: 'username', required: true, spellcheck: 'false', autocapitalize: 'none' });
  user.value = localStorage.getItem(USER_KEY) || '';
  const pwd = h('input', { id: 'login-pwd', name: 'pwd', type: 'password', autocomplete: 'current-password', required: true });
  const submit = h('button', { type: 'submit', class: 'btn primary wide' }, t('login.submit'));
  const form = h('form', { class: 'login-form', novalidate: true },
    h('div', { class: 'field' }, h('label', { for: 'login-user' }, t('login.user')), user),
    h('div', { class: 'field' }, h('label', { for: 'login-pwd' }, t('login.password')), pwd),
    err, submit);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!user.value.trim() || !pwd.value) {
      err.className = 'form-error';
      err.textContent = t('login.missing');
      err.hidden = false;
      (user.value.trim() ? pwd : user).focus();
      return;
    }
    submit.disabled = true;
    submit.textContent = t('login.busy');
    try {
      await api.login(user.value.trim(), pwd.value);
      localStorage.setItem(USER_KEY, user.value.trim());
      onSignedIn({ signedIn: true });
    } catch (ex) {
      err.className = 'form-error';
      err.setAttribute('role', 'alert');
      err.replaceChildren(t(ex instanceof ApiError && ex.network ? 'login.unreachable' : 'login.wrong'), ' ',
        h('span', { class: 'err-details' }, t('details', { text: ex.message })));
      err.hidden = false;
      submit.disabled = false;
      submit.textContent = t('login.submit');
      pwd.select();
      pwd.focus();
    }
  });
  root.replaceChildren(h('main', { id: 'main', class: 'login-page' },
    h('div', { class: 'login-card' },
      h('div', { class: 'login-brand' }, brand()),
      h('h1', {}, t('login.title')),
      h('p', { class: 'muted' }, t('login.tagline')),
      form)));
  root.removeAttribute('aria-busy');
  (user.value ? pwd : user).focus();
}

export async function signOut() {
  for (const u of uploads.items) if (u.active) uploads.pause(u);
  try {
    await api.logout();
    uploads.items = [];
    showLogin(t('login.signedOut'), 'note');
  } catch (e) {
    toast(`${t('signout.failed')} ${explainText(e)}`, 'error');
  }
}

export function changePassword() {
  return formDialog({
    title: t('pwd.title'),
    fields: [
      { name: 'old', label: t('pwd.old'), type: 'password', autocomplete: 'current-password' },
      { name: 'new', label: t('pwd.new'), type: 'password', autocomplete: 'new-password' },
      { name: 'again', label: t('pwd.again'), type: 'password', autocomplete: 'new-password' },
    ],
    submitLabel: t('pwd.submit'),
    onSubmit: async (v) => {
      if (!v.old) throw new Error(t('pwd.needOld'));
      if (!v.new) throw new Error(t('pwd.needNew'));
      if (v.new !== v.again) throw new Error(t('pwd.differ'));
      try {
        await api.setPwd(v.old, v.new);
      } catch (e) {
        if (e instanceof ApiError && e.status === 401 && /invalid user name or password/.test(e.message)) {
          throw failure('pwd.wrongOld', e);
        }
        if (e instanceof ApiError && e.status === 401) {
          showLogin(`${t('login.expired')} ${t('details', { text: e.message })}`);
          return;
        }
        if (/password is not updated/.test(e.message)) {
          throw failure('pwd.same', e);
        }
        throw failure('pwd.failed', e);
      }
      toast(t('pwd.done'), 'ok');
    },
  });
}
