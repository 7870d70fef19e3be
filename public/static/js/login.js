// Signing in and out and changing the password.

import { api, ApiError } from './api.js';
import { state, uploads, USER_KEY, describe } from './state.js';
import { formDialog, closeAllDialogs } from './dialogs.js';
import { toast } from './toast.js';
import { h, icon } from './util.js';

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
  document.title = 'Sign in · ferrydock';
  const err = h('p', { class: kind === 'error' ? 'form-error' : 'form-note', role: kind === 'error' ? 'alert' : 'status', hidden: !message }, message);
  const user = h('input', { id: 'login-user', name: 'user', autocomplete: 'username', required: true, spellcheck: 'false', autocapitalize: 'none' });
  user.value = localStorage.getItem(USER_KEY) || '';
  const pwd = h('input', { id: 'login-pwd', name: 'pwd', type: 'password', autocomplete: 'current-password', required: true });
  const submit = h('button', { type: 'submit', class: 'btn primary wide' }, 'Sign in');
  const form = h('form', { class: 'login-form', novalidate: true },
    h('div', { class: 'field' }, h('label', { for: 'login-user' }, 'User name'), user),
    h('div', { class: 'field' }, h('label', { for: 'login-pwd' }, 'Password'), pwd),
    err, submit);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!user.value.trim() || !pwd.value) {
      err.className = 'form-error';
      err.textContent = 'Please enter your user name and password.';
      err.hidden = false;
      (user.value.trim() ? pwd : user).focus();
      return;
    }
    submit.disabled = true;
    submit.textContent = 'Signing in…';
    try {
      await api.login(user.value.trim(), pwd.value);
      localStorage.setItem(USER_KEY, user.value.trim());
      onSignedIn({ signedIn: true });
    } catch (ex) {
      err.className = 'form-error';
      err.setAttribute('role', 'alert');
      err.textContent = ex instanceof ApiError && ex.network
        ? `Sign-in failed: ${ex.message}.`
        : `Sign-in failed: the user name or password is not right (${ex.message}).`;
      err.hidden = false;
      submit.disabled = false;
      submit.textContent = 'Sign in';
      pwd.select();
      pwd.focus();
    }
  });
  root.replaceChildren(h('main', { id: 'main', class: 'login-page' },
    h('div', { class: 'login-card' },
      h('div', { class: 'login-brand' }, brand()),
      h('h1', {}, 'Sign in'),
      h('p', { class: 'muted' }, 'Your files, on your own server.'),
      form)));
  root.removeAttribute('aria-busy');
  (user.value ? pwd : user).focus();
}

export async function signOut() {
  for (const u of uploads.items) if (u.active) uploads.pause(u);
  try {
    await api.logout();
    uploads.items = [];
    showLogin('You have signed out.', 'note');
  } catch (e) {
    toast(`Could not sign out: ${describe(e)}`, 'error');
  }
}

export function changePassword() {
  return formDialog({
    title: 'Change password',
    fields: [
      { name: 'old', label: 'Current password', type: 'password', autocomplete: 'current-password' },
      { name: 'new', label: 'New password', type: 'password', autocomplete: 'new-password' },
      { name: 'again', label: 'Repeat new password', type: 'password', autocomplete: 'new-password' },
    ],
    submitLabel: 'Change password',
    onSubmit: async (v) => {
      if (!v.old) throw new Error('Please enter your current password.');
      if (!v.new) throw new Error('Please enter a new password.');
      if (v.new !== v.again) throw new Error('The two new passwords differ.');
      try {
        await api.setPwd(v.old, v.new);
      } catch (e) {
        if (e instanceof ApiError && e.status === 401 && /invalid user name or password/.test(e.message)) {
          throw new Error(`The current password is not right (${e.message}).`);
        }
        if (e instanceof ApiError && e.status === 401) {
          showLogin(`Your session has ended; please sign in again. (${e.message})`);
          return;
        }
        if (/password is not updated/.test(e.message)) {
          throw new Error(`The new password must differ from the current one (${e.message}).`);
        }
        throw new Error(`The password was not changed: ${e.message}`);
      }
      toast('Your password has been changed.', 'ok');
    },
  });
}
