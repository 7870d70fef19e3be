// App passwords: the view where the administrator makes, sees and revokes
// the passwords that file managers, rclone and sync tools sign in with
// (WebDAV at /dav/), each with its own rights and folder. A new password is
// shown once, in this dialog, and forgotten by the page when it closes.

import { apiUrl, request } from './api.js';
import { formDialog } from './dialogs.js';
import { h, formatTime, normalizePath } from './util.js';

const appPasswordsApi = {
  list: () => request('GET', '/v1/apppasswords'),
  create: (name, readOnly, folder) => request('POST', '/v1/apppasswords', { json: { name, readOnly, folder } }),
  revoke: (id) => request('DELETE', `/v1/apppasswords?${new URLSearchParams({ id })}`),
};

// The view's own styles, loaded with it.
function loadStyles() {
  if (document.getElementById('apppasswords-css')) return;
  // Relative to this file, so that it loads under a proxy's sub-path too.
  document.head.append(h('link', { id: 'apppasswords-css', rel: 'stylesheet', href: new URL('../css/apppasswords.css', import.meta.url).pathname }));
}

function deviceIcon() {
  const span = document.createElement('span');
  span.className = 'icon';
  span.setAttribute('aria-hidden', 'true');
  span.innerHTML = '<svg viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="4" width="18" height="12" rx="1.5"/><path d="M8 20h8M12 16v4"/></svg>';
  return span;
}

/** The top bar's button that opens the view. */
export function appPasswordsButton() {
  return h('button', { type: 'button', class: 'btn ghost', onclick: openAppPasswords, 'aria-label': 'App passwords', title: 'App passwords' },
    deviceIcon(), h('span', { class: 'label' }, 'App passwords'));
}

function when(seconds) {
  return seconds > 0 ? formatTime(new Date(seconds * 1000).toISOString()) : 'never';
}

function rightsText(p) {
  const where = p.folder && p.folder !== '/' ? `only ${p.folder}` : 'all files';
  return `${p.readOnly ? 'Read-only' : 'Read and write'}, ${where}`;
}

/** Copies text to the clipboard; falls back to the selection where the Clipboard API is not allowed. */
async function copyText(text, input) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    input.focus();
    input.select();
    return document.execCommand('copy');
  }
}

export function openAppPasswords() {
  loadStyles();
  const titleId = `ap-title-${Date.now()}`;
  const status = h('p', { class: 'ap-status', role: 'status', 'aria-live': 'polite' });
  const listBox = h('div', { class: 'ap-list', 'aria-busy': 'true' });
  const secretBox = h('section', { class: 'ap-secret', hidden: true, 'aria-label': 'New app password' });

  const name = h('input', { id: `${titleId}-name`, name: 'name', autocomplete: 'off', required: true, spellcheck: 'false', maxlength: 64 });
  const folder = h('input', { id: `${titleId}-folder`, name: 'folder', autocomplete: 'off', spellcheck: 'false', placeholder: '/' });
  const readOnly = h('input', { id: `${titleId}-ro`, name: 'readOnly', type: 'checkbox' });
  const formError = h('p', { class: 'form-error', role: 'alert', hidden: true });
  const createBtn = h('button', { type: 'submit', class: 'btn primary' }, 'Create app password');
  const form = h('form', { class: 'ap-form', novalidate: true },
    h('div', { class: 'field' }, h('label', { for: name.id }, 'Name'), name,
      h('p', { class: 'hint' }, 'Which program or device it is for, e.g. “rclone on the NAS”.')),
    h('div', { class: 'field' }, h('label', { for: folder.id }, 'Folder (optional)'), folder,
      h('p', { class: 'hint' }, 'Limits it to one folder; leave empty for all files.')),
    h('div', { class: 'ap-check' }, readOnly, h('label', { for: readOnly.id }, 'Read-only (can not change, add or delete files)')),
    formError,
    h('div', { class: 'dialog-actions' }, createBtn));

  const closeBtn = h('button', { type: 'button', class: 'btn', onclick: () => close() }, 'Close');
  const dlg = h('dialog', { class: 'dialog ap-dialog', 'aria-labelledby': titleId },
    h('h2', { id: titleId }, 'App passwords'),
    h('p', { class: 'dialog-text' },
      'File managers, rclone and sync tools sign in at ', h('code', {}, `${location.origin}${apiUrl('/dav/')}`),
      ' with your user name and an app password of their own. A revoked one stops working at once.'),
    secretBox,
    h('h3', { class: 'ap-heading' }, 'New app password'),
    form,
    h('h3', { class: 'ap-heading' }, 'Your app passwords'),
    listBox, status,
    h('div', { class: 'dialog-actions' }, closeBtn));

  function close() {
    // The secret leaves the page with the dialog.
    secretBox.replaceChildren();
    if (dlg.open) dlg.close();
    dlg.remove();
  }
  dlg.addEventListener('cancel', (e) => { e.preventDefault(); close(); });
  dlg.addEventListener('close', () => { if (dlg.isConnected) close(); });

  function showSecret(created) {
    const input = h('input', { class: 'ap-secret-value', readonly: true, 'aria-label': `App password for ${created.name}`, spellcheck: 'false' });
    input.value = created.secret;
    const copied = h('span', { class: 'ap-copied', role: 'status' });
    const copy = h('button', { type: 'button', class: 'btn primary' }, 'Copy');
    copy.addEventListener('click', async () => {
      const ok = await copyText(input.value, input);
      copied.textContent = ok ? 'Copied.' : 'Select it and copy it by hand.';
    });
    secretBox.replaceChildren(
      h('p', { class: 'ap-secret-title' }, `App password for “${created.name}”`),
      h('p', { class: 'hint' }, 'Copy it now: it is shown only this once. Use it with your user name.'),
      h('div', { class: 'ap-secret-row' }, input, copy),
      copied);
    secretBox.hidden = false;
    copy.focus();
  }

  async function load() {
    listBox.setAttribute('aria-busy', 'true');
    try {
      const r = await appPasswordsApi.list();
      render(r.appPasswords || []);
    } catch (e) {
      listBox.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, `The app passwords could not be listed: ${e.message}`));
    } finally {
      listBox.removeAttribute('aria-busy');
    }
  }

  function render(items) {
    if (!items.length) {
      listBox.replaceChildren(h('p', { class: 'muted ap-empty' }, 'No app passwords yet.'));
      return;
    }
    listBox.replaceChildren(h('ul', { class: 'ap-items' }, items.map((p) => h('li', { class: 'ap-item', dataset: { id: p.id } },
      h('div', { class: 'ap-item-main' },
        h('span', { class: 'ap-name' }, p.name),
        h('span', { class: 'ap-rights' }, rightsText(p)),
        h('span', { class: 'ap-times' }, `Created ${when(p.created)} · last used ${when(p.lastUsed)}`)),
      h('button', { type: 'button', class: 'btn small danger-text', 'aria-label': `Revoke ${p.name}`, onclick: () => revoke(p) }, 'Revoke')))));
  }

  async function revoke(p) {
    const done = await formDialog({
      title: `Revoke “${p.name}”?`,
      description: 'Programs that use it are refused from their next request on. This can not be undone.',
      submitLabel: 'Revoke',
      danger: true,
      onSubmit: async () => {
        await appPasswordsApi.revoke(p.id);
        return true;
      },
    });
    if (!done) return;
    status.textContent = `“${p.name}” has been revoked.`;
    await load();
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    formError.hidden = true;
    if (!name.value.trim()) {
      formError.textContent = 'Please enter a name.';
      formError.hidden = false;
      name.focus();
      return;
    }
    createBtn.disabled = true;
    try {
      const f = folder.value.trim();
      const created = await appPasswordsApi.create(name.value.trim(), readOnly.checked, f ? normalizePath(f) : '');
      showSecret(created);
      form.reset();
      status.textContent = `“${created.name}” has been created.`;
      await load();
    } catch (ex) {
      formError.textContent = `The app password was not created: ${ex.message}`;
      formError.hidden = false;
      name.focus();
    } finally {
      createBtn.disabled = false;
    }
  });

  document.body.append(dlg);
  dlg.showModal();
  name.focus();
  load();
}
