// Modal dialogs built on <dialog>: focus stays inside, Escape closes, and a
// failed action shows its error inside the dialog instead of closing it.

import { h, icon } from './util.js';
import { t } from './i18n.js';

/**
 * The one way a <dialog> ends: the first call of the returned close(value)
 * runs `before`, closes and removes the dialog and resolves with the value.
 * Escape, and a close from outside (the session ended), count as close(null).
 */
export function closer(dlg, resolve, before) {
  let done = false;
  const close = (value = null) => {
    if (done) return;
    done = true;
    before?.();
    if (dlg.open) dlg.close();
    dlg.remove();
    resolve(value);
  };
  dlg.addEventListener('cancel', (e) => { e.preventDefault(); close(null); });
  dlg.addEventListener('close', () => close(null));
  return close;
}

/**
 * fields: [{name, label, type, value, autocomplete, datalist: [..], select: [start, end]}]
 * onSubmit(values) may throw; its message is shown and the dialog stays.
 * Resolves with onSubmit's result, or null when cancelled.
 * focus: 'cancel' starts on Cancel (for what cannot be undone); otherwise the
 * first field, or the submit button when there is none.
 */
export function formDialog({ title, description, fields = [], submitLabel = t('ok'), cancelLabel = t('cancel'), danger = false, onSubmit, extra, onOpen, focus }) {
  return new Promise((resolve) => {
    const errorBox = h('p', { class: 'form-error', role: 'alert', hidden: true });
    const inputs = {};
    const fieldEls = fields.map((f, i) => {
      const id = `dlg-${f.name}-${Date.now()}-${i}`;
      const listId = f.datalist ? `${id}-list` : undefined;
      const input = h('input', {
        id, name: f.name, type: f.type || 'text', autocomplete: f.autocomplete || 'off',
        required: f.required !== false, list: listId, spellcheck: 'false',
      });
      input.value = f.value ?? '';
      inputs[f.name] = input;
      return h('div', { class: 'field' },
        h('label', { for: id }, f.label), input,
        f.hint ? h('p', { class: 'hint' }, f.hint) : null,
        f.datalist ? h('datalist', { id: listId }, f.datalist.map((v) => h('option', { value: v }))) : null);
    });
    const submit = h('button', { type: 'submit', class: danger ? 'btn danger' : 'btn primary' }, submitLabel);
    const cancel = h('button', { type: 'button', class: 'btn', onclick: () => close(null) }, cancelLabel);
    const titleId = `dlg-title-${Date.now()}`;
    const form = h('form', { method: 'dialog', novalidate: true },
      h('h2', { id: titleId }, title),
      description ? h('p', { class: 'dialog-text' }, description) : null,
      fieldEls, extra || null, errorBox,
      h('div', { class: 'dialog-actions' }, cancel, submit));
    const dlg = h('dialog', { class: 'dialog', 'aria-labelledby': titleId }, form);
    const close = closer(dlg, resolve);
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const values = Object.fromEntries(Object.entries(inputs).map(([k, el]) => [k, el.value]));
      errorBox.hidden = true;
      submit.disabled = true;
      form.setAttribute('aria-busy', 'true');
      try {
        const result = onSubmit ? await onSubmit(values) : true;
        close(result ?? true);
      } catch (err) {
        errorBox.textContent = err?.message || String(err);
        errorBox.hidden = false;
        submit.disabled = false;
        form.removeAttribute('aria-busy');
        const first = fields.length ? inputs[fields[0].name] : submit;
        first.focus();
      }
    });
    document.body.append(dlg);
    dlg.showModal();
    if (onOpen) onOpen(inputs);
    if (fields.length) {
      const first = inputs[fields[0].name];
      first.focus();
      const sel = fields[0].select;
      if (sel) first.setSelectionRange(sel[0], sel[1]);
      else first.select();
    } else if (focus === 'cancel') {
      cancel.focus();
    } else {
      submit.focus();
    }
  });
}

/**
 * A modal list of choices (an action sheet): resolves with the chosen item's
 * value, or null when closed. items: [{label, value, icon, danger}].
 */
export function choiceDialog({ title, description, items, cancelLabel = t('cancel'), extra }) {
  return new Promise((resolve) => {
    const titleId = `dlg-title-${Date.now()}`;
    const list = h('div', { class: 'choice-list' }, items.map((it) => h('button', {
      type: 'button', class: `btn choice${it.danger ? ' danger-text' : ''}`, dataset: { value: it.value },
      onclick: () => close(it.value),
    }, it.icon ? icon(it.icon) : null, it.label)));
    const dlg = h('dialog', { class: 'dialog', 'aria-labelledby': titleId },
      h('h2', { id: titleId }, title),
      description ? h('p', { class: 'dialog-text' }, description) : null,
      list, extra || null,
      h('div', { class: 'dialog-actions' }, h('button', { type: 'button', class: 'btn', onclick: () => close(null) }, cancelLabel)));
    const close = closer(dlg, resolve);
    document.body.append(dlg);
    dlg.showModal();
    list.querySelector('button')?.focus();
  });
}

/** Closes every open dialog, as when the session ends under them. */
export function closeAllDialogs() {
  for (const d of document.querySelectorAll('dialog[open]')) d.close();
}
