// Words for people: errors said plainly with the server's text as details,
// a heading per screen, the focus where one starts, and the browser's
// language: German texts from their own table, and numbers and dates
// written the German way.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, teardown, need, newPage, signIn, shot, ADMIN, ADMIN_PWD } from './harness.mjs';

let fx;
let stamp;
before(async () => {
  fx = await setup();
  if (!fx.browser) return;
  const root = path.join(fx.server.root, 'files');
  fs.mkdirSync(path.join(root, 'Bilder'), { recursive: true });
  fs.writeFileSync(path.join(root, 'zahlen.bin'), Buffer.alloc(5000));
  // A fixed time, so that the expected date is known.
  stamp = new Date('2026-03-04T05:06:00Z');
  fs.utimesSync(path.join(root, 'zahlen.bin'), stamp, stamp);
});
after(async () => { await teardown(fx); });

test('errors say what happened, and keep the server\'s words as details', async (t) => {
  if (!need(fx, t, 'Login', 'IsAuthed', 'List')) return;
  const page = await newPage(fx);
  await page.goto(`${fx.server.url}/`);
  // The sign-in page starts on the first field and has a heading.
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'login-user');
  await page.getByRole('heading', { level: 1, name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill(ADMIN);
  await page.getByLabel('Password').fill('not it');
  await page.getByRole('button', { name: 'Sign in' }).click();
  const alert = page.locator('.login-form [role=alert]');
  await alert.getByText('Sign-in failed: wrong user name or password.').waitFor();
  const details = await alert.locator('.err-details').textContent();
  assert.match(details, /^Details: \S/);

  await page.getByLabel('Password').fill(ADMIN_PWD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
  // After signing in, the focus is on the screen's first field.
  await page.waitForFunction(() => document.activeElement?.id === 'filter');
  await page.getByRole('heading', { level: 1, name: 'Files' }).waitFor();

  await page.goto(`${fx.server.url}/#/no/such/folder`);
  const box = page.locator('.error-state');
  await box.getByText('That folder does not exist.').waitFor();
  assert.match(await box.locator('.err-details').textContent(), /^Details: \S/);
  await page.getByRole('heading', { level: 1, name: 'folder' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a German browser gets German words, numbers and dates', async (t) => {
  if (!need(fx, t, 'Login', 'IsAuthed', 'List')) return;
  const page = await newPage(fx, { locale: 'de-DE', timezoneId: 'Europe/Berlin' });
  await page.goto(`${fx.server.url}/`);
  await page.getByRole('heading', { level: 1, name: 'Anmelden' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  await page.getByLabel('Benutzername').fill(ADMIN);
  await page.getByLabel('Passwort').fill('falsch');
  await page.getByRole('button', { name: 'Anmelden' }).click();
  await page.getByText('Anmeldung fehlgeschlagen: Benutzername oder Passwort ist falsch.').waitFor();
  await page.getByLabel('Passwort').fill(ADMIN_PWD);
  await page.getByRole('button', { name: 'Anmelden' }).click();
  await page.getByRole('button', { name: 'Abmelden' }).waitFor();
  await page.locator('tr[data-name="zahlen.bin"]').waitFor();
  await shot(page, 'listing-de');

  const cases = [
    [page.getByRole('heading', { level: 1 }), 'Dateien'],
    [page.locator('tr[data-name="zahlen.bin"] .c-size'), '4,88 KiB'],
    [page.locator('tr[data-name="Bilder"] .c-size'), 'Ordner'],
    [page.locator('.list-count'), '2 Einträge'],
    [page.locator('tr[data-name="zahlen.bin"] time'),
      new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short', timeZone: 'Europe/Berlin' }).format(stamp)],
  ];
  for (const [loc, want] of cases) assert.equal((await loc.textContent()).trim(), want);
  for (const name of ['Neuer Ordner', 'Dateien hochladen', 'Ordner hochladen', 'zahlen.bin umbenennen', 'zahlen.bin löschen']) {
    await page.getByRole('button', { name, exact: true }).waitFor();
  }
  await page.getByLabel('Filter').waitFor();
  await page.getByRole('button', { name: 'Neuer Ordner' }).click();
  const dlg = page.getByRole('dialog', { name: 'Neuer Ordner' });
  await dlg.getByLabel('Name des Ordners').fill('a/b');
  await dlg.getByRole('button', { name: 'Anlegen' }).click();
  await dlg.getByText('Ein Name darf kein „/“ enthalten.').waitFor();
  await dlg.getByRole('button', { name: 'Abbrechen' }).click();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
