// App passwords in the browser: made with a name, rights and a folder, the
// secret shown once with a Copy button, listed with their last use, revoked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, teardown, need, newPage, signIn, shot, pageApi } from './harness.mjs';

let fx;
before(async () => { fx = await setup(); });
after(async () => { await teardown(fx); });

const NEEDS = ['Login', 'IsAuthed', 'List', 'AppPasswords'];

test('an app password is made, its secret copied and shown only once, then revoked', async (t) => {
  if (!need(fx, t, ...NEEDS)) return;
  const page = await newPage(fx);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: fx.server.url });
  await signIn(page, fx.server.url);

  await page.getByRole('button', { name: 'App passwords' }).click();
  const dlg = page.getByRole('dialog', { name: 'App passwords' });
  await dlg.getByText('No app passwords yet.').waitFor();
  assert.match(await dlg.locator('code').textContent(), /\/dav\/$/);

  // A name is needed; the server's own refusal reaches the dialog too.
  await dlg.getByRole('button', { name: 'Create app password' }).click();
  await dlg.getByText('Please enter a name.').waitFor();
  await dlg.getByLabel('Name').fill('x'.repeat(64));
  await dlg.getByLabel('Folder (optional)').fill('/' + 'f'.repeat(300));
  await dlg.getByRole('button', { name: 'Create app password' }).click();
  await dlg.getByText('folder can not be longer than 256 bytes').waitFor();
  // That refusal (and the start's requests) aside, nothing fails from here on.
  page.consoleErrors.length = 0;

  await dlg.getByLabel('Name').fill('Phone backup');
  await dlg.getByLabel('Folder (optional)').fill('Photos/2024/');
  await dlg.getByLabel(/Read-only/).check();
  await dlg.getByRole('button', { name: 'Create app password' }).click();
  const secretBox = dlg.getByRole('region', { name: 'New app password' });
  const secretInput = secretBox.getByLabel('App password for Phone backup');
  await secretInput.waitFor();
  const secret = await secretInput.inputValue();
  assert.match(secret, /^([0-9a-z]{5}-){5}[0-9a-z]{5}$/);
  await secretBox.getByRole('button', { name: 'Copy' }).click();
  await secretBox.getByText('Copied.').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);
  // The form is ready for the next one.
  assert.equal(await dlg.getByLabel('Name').inputValue(), '');
  assert.equal(await dlg.getByLabel(/Read-only/).isChecked(), false);

  const item = dlg.locator('.ap-item', { hasText: 'Phone backup' });
  await item.getByText('Read-only, only /Photos/2024').waitFor();
  await item.getByText(/last used never/).waitFor();
  await shot(page, 'app-passwords-created');

  // A second one, with every right.
  await dlg.getByLabel('Name').fill('rclone');
  await dlg.getByRole('button', { name: 'Create app password' }).click();
  await secretBox.getByLabel('App password for rclone').waitFor();
  const second = await secretBox.getByLabel('App password for rclone').inputValue();
  assert.notEqual(second, secret);
  assert.equal(await dlg.getByLabel('App password for Phone backup').count(), 0, 'the earlier secret is gone');
  await dlg.locator('.ap-item', { hasText: 'rclone' }).getByText('Read and write, all files').waitFor();

  // Closed and opened again: listed, but no secret anywhere in the page.
  await dlg.getByRole('button', { name: 'Close' }).click();
  await dlg.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'App passwords' }).click();
  await dlg.locator('.ap-item', { hasText: 'Phone backup' }).waitFor();
  await dlg.locator('.ap-item', { hasText: 'rclone' }).waitFor();
  const html = await page.content();
  assert.ok(!html.includes(secret) && !html.includes(second), 'a secret is shown only once');
  assert.equal(await dlg.getByRole('region', { name: 'New app password' }).isVisible(), false);

  // Revoking asks first; cancelled, nothing happens.
  await dlg.getByRole('button', { name: 'Revoke Phone backup' }).click();
  const confirm = page.getByRole('dialog', { name: 'Revoke “Phone backup”?' });
  await confirm.getByRole('button', { name: 'Cancel' }).click();
  await confirm.waitFor({ state: 'detached' });
  assert.equal((await pageApi(page, 'GET', '/v1/apppasswords')).json.appPasswords.length, 2);

  await dlg.getByRole('button', { name: 'Revoke Phone backup' }).click();
  await confirm.getByRole('button', { name: 'Revoke' }).click();
  await dlg.getByText('“Phone backup” has been revoked.').waitFor();
  await dlg.locator('.ap-item', { hasText: 'Phone backup' }).waitFor({ state: 'detached' });
  const left = (await pageApi(page, 'GET', '/v1/apppasswords')).json.appPasswords;
  assert.deepEqual(left.map((p) => p.name), ['rclone']);
  await shot(page, 'app-passwords-revoked');

  // Escape closes the view; the file browser is as it was.
  await page.keyboard.press('Escape');
  await dlg.waitFor({ state: 'detached' });
  await page.getByRole('navigation', { name: 'Folder path' }).getByText('Files').waitFor();
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test('the view says when the session has ended instead of failing silently', async (t) => {
  if (!need(fx, t, ...NEEDS, 'Logout')) return;
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  // Signed out elsewhere: the cookie is dropped under the open page.
  await page.context().clearCookies();
  await page.getByRole('button', { name: 'App passwords' }).click();
  // The listing's 401 takes the browser back to the sign-in.
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  await page.getByText(/Your session has ended/).waitFor();
  assert.equal(await page.getByRole('dialog', { name: 'App passwords' }).count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
