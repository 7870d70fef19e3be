// The ferrydock browser client's entry point: asks whether the session is
// still good and shows the sign-in form or the folder browser. The screens
// live in their own modules (login.js, browser.js, listing.js, actions.js,
// viewer.js, uploadpanel.js); modules that add row actions or views register
// through ext.js and are imported in the marked block below.

import { api, ApiError, onUnauthorized } from './api.js';
import { state, uploads, USER_KEY } from './state.js';
import { formDialog } from './dialogs.js';
import { refresh } from './browser.js';
import { showLogin, setSignedIn } from './login.js';
import { showBrowser } from './browser.js';
import { loadLocale, t } from './i18n.js';
import { explainText, failure } from './words.js';

// ---- extensions: one import line each (they register through ext.js) ----
import { registerMenuEntry } from './ext.js';
import { appPasswordsButton } from './apppasswords.js'; // app passwords
registerMenuEntry({ id: 'apppasswords', render: appPasswordsButton }); // app passwords
// ---- end of extensions ----

setSignedIn((opts) => {
  showBrowser(opts);
  uploads.resumeAfterSignIn();
});

let signingInAgain = null;

/**
 * The session ended while uploads run: they hold, a sign-in dialog opens over
 * the page, and once signed in they go on with the files they have. Without
 * running uploads the sign-in page is simpler; cancelled, it is shown too.
 */
function signInAgain(err) {
  if (signingInAgain) return signingInAgain;
  signingInAgain = formDialog({
    title: t('login.title'),
    description: `${t('login.expiredUploads')} ${t('details', { text: err.message })}`,
    fields: [
      { name: 'user', label: t('login.user'), value: localStorage.getItem(USER_KEY) || '', autocomplete: 'username' },
      { name: 'pwd', label: t('login.password'), type: 'password', autocomplete: 'current-password' },
    ],
    submitLabel: t('login.submit'),
    onOpen: (inputs) => { if (inputs.user.value) setTimeout(() => inputs.pwd.focus()); },
    onSubmit: async ({ user, pwd }) => {
      if (!user.trim() || !pwd) throw new Error(t('login.missing'));
      try {
        await api.login(user.trim(), pwd);
      } catch (e) {
        throw failure(e instanceof ApiError && e.network ? 'login.unreachable' : 'login.wrong', e);
      }
      localStorage.setItem(USER_KEY, user.trim());
      return 'signed-in';
    },
  }).then((r) => {
    signingInAgain = null;
    if (r === 'signed-in') {
      uploads.resumeAfterSignIn();
      refresh();
    } else if (state.view === 'browser') {
      showLogin(`${t('login.expired')} ${t('details', { text: err.message })}`);
    }
  });
  return signingInAgain;
}

onUnauthorized((err) => {
  if (state.view !== 'browser') return;
  const running = uploads.items.filter((u) => u.active || u.state === 'queued');
  if (running.length || signingInAgain || uploads.items.some((u) => u.waitsForSignIn)) {
    for (const u of running) {
      u.waitsForSignIn = true;
      uploads.pause(u);
    }
    signInAgain(err);
    return;
  }
  showLogin(`${t('login.expired')} ${t('details', { text: err.message })}`);
});

async function boot() {
  await loadLocale();
  try {
    await api.isAuthed();
    showBrowser();
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) showLogin();
    else showLogin(`${t('login.askFailed')} ${explainText(e)}`);
  }
}

// The hash names the open folder, so the skip link must not follow its
// "#main": it moves the focus into the content instead.
document.querySelector('.skip-link')?.addEventListener('click', (e) => {
  e.preventDefault();
  const main = document.getElementById('main');
  if (!main) return;
  main.setAttribute('tabindex', '-1');
  main.focus();
});

// Leaving while uploads run would stop them; the server keeps what arrived.
window.addEventListener('beforeunload', (e) => {
  if (uploads.items.some((u) => u.active)) { e.preventDefault(); e.returnValue = ''; }
});

boot();
