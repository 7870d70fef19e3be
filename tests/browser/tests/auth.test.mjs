// Signing in and out, a wrong password, staying signed in, changing the password.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, teardown, need, newPage, signIn, shot, ADMIN, ADMIN_PWD } from './harness.mjs';

let fx;
before(async () => { fx = await setup(); });
after(async () => { await teardown(fx); });

test('a wrong password is refused and its error is shown', async (t) => {
  if (!need(fx, t, 'Login')) return;
  const page = await newPage(fx);
  await page.goto(`${fx.server.url}/`);
  await shot(page, 'sign-in');
  await page.getByLabel('User name').fill(ADMIN);
  await page.getByLabel('Password').fill('not the password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  const alert = page.locator('.login-form [role=alert]');
  await alert.waitFor();
  const text = await alert.textContent();
  assert.match(text, /Sign-in failed/);
  // The server's own words are part of the message.
  assert.ok(text.length > 'Sign-in failed: '.length + 10, text);
  assert.equal(await page.getByRole('button', { name: 'Sign out' }).count(), 0);
  await shot(page, 'sign-in-error');

  await page.getByLabel('User name').fill('nobody');
  await page.getByLabel('Password').fill(ADMIN_PWD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText('invalid user config').waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('signing in survives a reload, and signing out ends the session', async (t) => {
  if (!need(fx, t, 'Login', 'IsAuthed', 'Logout')) return;
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  await page.getByRole('navigation', { name: 'Folder path' }).getByText('Files').waitFor();
  await page.reload();
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Sign in' }).count(), 0);

  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  await page.getByText('You have signed out.').waitFor();
  await page.reload();
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  // The server itself no longer accepts this browser.
  const r = await page.evaluate(async () => (await fetch('/v1/users/isauthed')).status);
  assert.equal(r, 401);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the password is changed only with the right current password', async (t) => {
  if (!need(fx, t, 'Login', 'IsAuthed', 'SetPwd', 'Logout')) return;
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  const newPwd = 'a-new-Pass-2';

  const open = async () => {
    await page.getByRole('button', { name: 'Change password' }).click();
    return page.getByRole('dialog', { name: 'Change password' });
  };
  const fill = async (dlg, old, nw, again = nw) => {
    await dlg.getByLabel('Current password').fill(old);
    await dlg.getByLabel('New password', { exact: true }).fill(nw);
    await dlg.getByLabel('Repeat new password').fill(again);
    await dlg.getByRole('button', { name: 'Change password' }).click();
  };

  let dlg = await open();
  await fill(dlg, 'wrong-old', newPwd);
  await dlg.getByText('invalid user name or password').waitFor();
  await fill(dlg, ADMIN_PWD, ADMIN_PWD);
  await dlg.getByText('password is not updated').waitFor();
  await fill(dlg, ADMIN_PWD, newPwd, 'typo');
  await dlg.getByText('The two new passwords differ.').waitFor();
  await shot(page, 'change-password-error');
  await fill(dlg, ADMIN_PWD, newPwd);
  await page.getByText('Your password has been changed.').waitFor();
  assert.equal(await dlg.count(), 0);

  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByLabel('User name').fill(ADMIN);
  await page.getByLabel('Password').fill(ADMIN_PWD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.locator('.login-form [role=alert]').getByText('Sign-in failed').waitFor();
  await signIn(page, fx.server.url, ADMIN, newPwd);

  // Put it back so that the order of the tests does not matter.
  dlg = await open();
  await fill(dlg, newPwd, ADMIN_PWD);
  await page.getByText('Your password has been changed.').waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a session that ends while the page is open leads back to the sign-in form', async (t) => {
  if (!need(fx, t, 'Login', 'IsAuthed', 'Mkdir')) return;
  const page = await newPage(fx);
  await signIn(page, fx.server.url);
  await page.context().clearCookies();
  await page.getByRole('button', { name: 'New folder' }).click();
  const dlg = page.getByRole('dialog', { name: 'New folder' });
  await dlg.getByLabel('Folder name').fill('late');
  await dlg.getByRole('button', { name: 'Create' }).click();
  await page.getByText('Your session has ended; please sign in again.').waitFor();
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  assert.equal(await page.getByRole('dialog').count(), 0);
  await page.context().close();
});
