// The shared module in Chromium: the settings and download hooks, subscriptions, the clipboard, the pickers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, fail, fixture, pageHarness, value } from '../harness/index.mjs';

const harness = pageHarness();
const state = async (p) => JSON.parse(await p.page.getByTestId('state').textContent());

test('updateSettings merges the change over a freshly read record', async () => {
  const held = fixture('settings');
  // Another window moved the overlay and finished the wizard after this page read its record.
  const fresh = { ...held, overlayPosition: { x: 10, y: 20 }, firstLaunch: false, theme: 'dark' };
  const p = await harness.probe('settings', {
    commands: { get_settings: value(held), update_settings: value(null) },
  });
  await p.page.waitForFunction(() => window.__probe.settings?.settings !== null);
  await p.setAnswer('get_settings', value(fresh));
  await p.page.evaluate(() => window.__probe.settings.updateSettings({ model: 'small' }));
  const [update] = await p.calls('update_settings');
  assert.deepEqual(update.args, { newSettings: { ...fresh, model: 'small' } });
  assert.deepEqual((await state(p)).settings, { ...fresh, model: 'small' });
  assert.equal((await state(p)).saving, false);
  await p.close();
});

test('a failed update rejects with the command text and keeps the old settings', async () => {
  const held = fixture('settings');
  const p = await harness.probe('settings', {
    commands: {
      get_settings: value(held),
      update_settings: fail('failed to write settings: disk full'),
    },
  });
  await p.page.waitForFunction(() => window.__probe.settings?.settings !== null);
  await p.setAnswer('get_settings', value({ ...held, theme: 'light' }));
  const rejection = await p.page.evaluate(() =>
    window.__probe.settings.updateSettings({ model: 'small' }).then(
      () => 'resolved',
      (error) => error,
    ),
  );
  assert.equal(rejection, 'failed to write settings: disk full');
  const after = await state(p);
  assert.deepEqual(after.settings, held);
  assert.equal(after.saving, false);
  await p.close();
});

test('a failed read sets loadError, updates do nothing, and a late read answer is dropped', async () => {
  const held = fixture('settings');
  const p = await harness.probe('settings', { commands: { get_settings: fail('settings unavailable') } });
  await p.page.waitForFunction(() => window.__probe.settings?.loadError !== null);
  assert.equal((await state(p)).loadError, 'settings unavailable');
  await p.page.evaluate(() => window.__probe.settings.updateSettings({ model: 'small' }));
  assert.deepEqual(await p.calls('update_settings'), []);

  await p.setAnswer('get_settings', deferred());
  await p.page.evaluate(() => {
    window.__probe.settings.reload();
    window.__probe.settings.reload();
  });
  await p.settle('get_settings', value({ ...held, model: 'medium' }), 'newest');
  await p.settle('get_settings', value({ ...held, model: 'tiny' }));
  await p.page.waitForFunction(() => window.__probe.settings.settings?.model === 'medium');
  assert.equal((await state(p)).settings.model, 'medium');
  assert.equal((await state(p)).loadError, null);
  await p.close();
});

test('downloads: progress, a cancelled download back to idle, a failure on its card', async () => {
  const p = await harness.probe('download', {
    commands: { download_model_cmd: deferred(), cancel_model_download: value(null) },
  });
  const card = p.page.locator('[data-model="small"]');
  await card.getByRole('button', { name: 'Download' }).click();
  assert.deepEqual((await p.calls('download_model_cmd'))[0].args, { modelName: 'small' });
  let s = await state(p);
  assert.deepEqual([s.state, s.activeModel, s.progress, s.downloaded], ['downloading', 'small', 0, '0 MB']);
  // Every other action waits while a download runs.
  assert.equal(await p.page.locator('[data-model="medium"]').getByRole('button', { name: 'Download' }).isDisabled(), true);

  await p.emit('model-download-progress', { ...fixture('model-download-progress'), downloaded: 116_500_000, fraction: 0.25 });
  await card.getByText('25%').waitFor();
  await p.screenshot('shared-model-cards-downloading');
  assert.equal((await state(p)).downloaded, '116.5 MB');

  await card.getByRole('button', { name: 'Cancel' }).click();
  await p.waitForCalls('cancel_model_download');
  await p.settle('download_model_cmd', fail('Download cancelled.'));
  await p.page.waitForFunction(() => window.__probe.download.state === 'idle');
  s = await state(p);
  assert.equal(s.errorMsg, null);
  assert.equal(await card.locator('.model-card-error').count(), 0);

  await card.getByRole('button', { name: 'Download' }).click();
  await p.settle('download_model_cmd', fail('download failed: HTTP 404'));
  await card.getByText('download failed: HTTP 404').waitFor();
  await p.screenshot('shared-model-cards-failed');
  assert.equal((await state(p)).state, 'error');
  await p.close();
});

test('model cards: the selected model without its file offers Download and not "In use"', async () => {
  const p = await harness.probe('download', { query: 'selected=small&downloaded=tiny' });
  const small = p.page.locator('[data-model="small"]');
  assert.equal(await small.getByRole('button', { name: 'Download' }).isEnabled(), true);
  assert.equal(await small.getByText('In use').count(), 0);
  assert.equal(await small.locator('.model-card-main').getAttribute('aria-pressed'), 'true');
  // Only a downloaded model that is not selected can be chosen from its card.
  assert.equal(await p.page.locator('[data-model="tiny"] .model-card-main').isEnabled(), true);
  assert.equal(await p.page.locator('[data-model="medium"] .model-card-main').isEnabled(), false);
  await p.page.locator('[data-model="tiny"]').getByRole('button', { name: 'Select' }).click();
  await p.page.locator('[data-model="tiny"]').getByText('In use').waitFor();
  await p.close();
});

test('a final progress event sets every mounted download hook to done', async () => {
  const first = await harness.probe('download');
  const second = await harness.probe('download');
  const done = fixture('model-download-progress-done');
  for (const p of [first, second]) {
    await p.page.waitForFunction(() => window.__fakeShell.listenerCount('model-download-progress') === 1);
    await p.emit('model-download-progress', done);
    await p.page.waitForFunction(() => window.__probe.download.state === 'done');
    assert.equal((await state(p)).progress, 100);
    await p.close();
  }
});

test('a component that unmounts stops listening, also when it unmounts before listen resolved', async () => {
  const p = await harness.probe('mount');
  // StrictMode mounts twice: exactly one subscription must be left.
  await p.page.waitForFunction(() => window.__fakeShell.listenerCount('probe-event') === 1);
  await p.emit('probe-event', {});
  assert.equal(await p.page.getByTestId('received').textContent(), '1');
  await p.page.evaluate(() => window.__probe.setMounted(false));
  await p.page.getByTestId('unmounted').waitFor({ state: 'attached' });
  assert.equal(await p.listenerCount('probe-event'), 0);
  await p.close();

  const held = await harness.probe('mount', { holdListens: ['probe-event'] });
  await held.page.waitForFunction(() => window.__fakeShell.heldListenCount('probe-event') === 2);
  await held.page.evaluate(() => window.__probe.setMounted(false));
  await held.page.getByTestId('unmounted').waitFor({ state: 'attached' });
  await held.releaseListens('probe-event');
  await held.page.waitForFunction(() => window.__fakeShell.listenerCount('probe-event') === 0);
  await held.close();
});

test('the clipboard: the web view writes inside the click, the shell after an awaited command or a refusal', async () => {
  for (const { clicked, awaited, webClipboard, via } of [
    { clicked: true, awaited: false, via: 'web' },
    { clicked: true, awaited: true, via: 'native' },
    { clicked: false, awaited: false, via: 'native' },
    { clicked: true, awaited: false, webClipboard: 'refuse', via: 'native' },
  ]) {
    const p = await harness.probe('empty', { webClipboard, commands: { collect_diagnostics: value('report') } });
    await p.page.evaluate((awaited) => {
      const write = async () => {
        if (awaited) await window.__TALLOWMERE__.invoke('collect_diagnostics');
        await window.__probe.writeClipboardText('dictated text');
        document.body.dataset.written = 'yes';
      };
      window.__write = write;
      const button = document.createElement('button');
      button.id = 'copy';
      button.textContent = 'Copy';
      button.onclick = () => void write();
      document.body.append(button);
    }, awaited);
    if (clicked) await p.page.click('#copy');
    else await p.page.evaluate(() => window.__write());
    await p.page.waitForFunction(() => document.body.dataset.written === 'yes');
    assert.deepEqual(await p.clipboardWrites(), [{ via, text: 'dictated text' }], JSON.stringify({ clicked, awaited, webClipboard }));
    await p.close();
  }
});

test('language picker: search, keyboard choice, the automatic entry, a failed change', async () => {
  const p = await harness.probe('picker', { query: 'value=de' });
  const trigger = p.page.locator('.language-trigger');
  assert.match(await trigger.textContent(), /Deutsch.*German · de/);
  await trigger.click();
  const search = p.page.getByRole('combobox', { name: 'Search languages' });
  await search.waitFor();
  await p.page.waitForFunction(() => document.activeElement?.classList.contains('language-search'));
  await search.fill('francais');
  assert.deepEqual(await p.page.locator('.language-option .language-native').allTextContents(), ['Français']);
  await search.press('Enter');
  await p.page.waitForFunction(() => !document.querySelector('.language-panel'));
  assert.deepEqual((await state(p)).changes, ['fr']);

  await trigger.click();
  await search.fill('xyz');
  await p.page.getByText('No languages found.').waitFor();
  await search.fill('');
  await search.press('ArrowUp'); // stays on the first option, the automatic entry
  assert.equal(await search.getAttribute('aria-activedescendant'), 'language-option-auto');
  await p.page.evaluate(() => (window.__probe.failNextChange = true));
  await search.press('Enter');
  await p.page.locator('.language-panel').waitFor(); // still open after the failure
  await search.press('ArrowDown');
  await search.press('ArrowUp');
  await search.press('Enter');
  await p.page.waitForFunction(() => !document.querySelector('.language-panel'));
  assert.deepEqual((await state(p)).changes, ['fr', null]);
  assert.match(await trigger.textContent(), /Auto-detect/);

  await trigger.click();
  await p.page.getByTestId('elsewhere').focus();
  await p.page.waitForFunction(() => !document.querySelector('.language-panel'));
  await p.close();
});

test('language picker with supported codes: table order, no automatic entry, "Select a language"', async () => {
  const p = await harness.probe('picker', { query: 'value=ja&supported=fr,de' });
  const trigger = p.page.locator('.language-trigger');
  assert.match(await trigger.textContent(), /Select a language/);
  await trigger.click();
  assert.deepEqual(await p.page.locator('.language-option .language-native').allTextContents(), ['Deutsch', 'Français']);
  await p.screenshot('shared-language-picker');
  await p.close();
});

test('shortcut editor: a new shortcut, ignored keys, Escape and a click elsewhere', async () => {
  const p = await harness.probe('shortcut');
  const edit = p.page.getByRole('button', { name: 'Edit' });
  const field = p.page.getByRole('textbox', { name: 'Press new shortcut' });
  assert.equal(await p.page.locator('.shortcut-keys').textContent(), 'Alt+D');

  await edit.click();
  await p.page.waitForFunction(() => document.activeElement?.classList.contains('shortcut-capture'));
  await p.page.keyboard.press('d');
  await p.page.keyboard.press('Shift');
  assert.equal(await field.isVisible(), true);
  await p.page.keyboard.press('Control+Alt+Space');
  await edit.waitFor();
  assert.equal((await state(p)).hotkey, 'ctrl+alt+space');
  assert.equal(await p.page.locator('.shortcut-keys').textContent(), 'Ctrl+Alt+Space');

  await edit.click();
  await p.page.keyboard.press('Escape');
  await edit.waitFor();
  await edit.click();
  await p.screenshot('shared-shortcut-capturing');
  await p.page.getByTestId('elsewhere').click();
  await edit.waitFor();
  assert.equal((await state(p)).hotkey, 'ctrl+alt+space');
  await p.close();
});
