// The ferrydock browser client's entry point: asks whether the session is
// still good and shows the sign-in form or the folder browser. The screens
// live in their own modules (login.js, browser.js, listing.js, actions.js,
// viewer.js, uploadpanel.js); modules that add row actions or views register
// through ext.js and are imported in the marked block below.

import { api, ApiError, onUnauthorized } from './api.js';
import { state, uploads } from './state.js';
import { showLogin, setSignedIn } from './login.js';
import { showBrowser } from './browser.js';
import { loadLocale, t } from './i18n.js';
import { explainText } from './words.js';

// ---- extensions: one import line each (they register through ext.js) ----
// ---- end of extensions ----

setSignedIn(showBrowser);

onUnauthorized((err) => {
  if (state.view !== 'browser') return;
  for (const u of uploads.items) if (u.active) uploads.pause(u);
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
