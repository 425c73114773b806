// The settings window (settings.html) under the fake shell: the frame, the General and Transcription tabs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, fail, fixture, pageHarness, value } from '../harness/index.mjs';
import { openSettingsPage, saved, showTab, waitForSaves } from './settings-steps.mjs';

const harness = pageHarness();

/** The answers of a window that opens normally; `overrides` replaces single commands. */
function commands(overrides = {}, settings = fixture('settings')) {
  return {
    get_settings: value(settings),
    update_settings: value(null),
    get_input_devices: value(['USB Microphone', 'Built-in Microphone']),
    get_transcription_engines: value(fixture('transcription-engines')),
    get_apple_supported_languages: value(['en', 'fr', 'de', 'ja']),
    get_autostart: value(settings.launchAtLogin),
    set_autostart: value(null),
    collect_diagnostics: value('Tallowmere Diagnostics\n'),
    ...overrides,
  };
}

async function open(options = {}) {
  const { settings = fixture('settings'), overrides = {}, ...rest } = options;
  return openSettingsPage(harness, commands(overrides, settings), rest);
}


test('opening the window starts the three loads, the login-item check and the update check together', async () => {
  const p = await open({
    overrides: {
      get_input_devices: deferred(),
      get_transcription_engines: deferred(),
      get_apple_supported_languages: deferred(),
      get_autostart: deferred(),
    },
    updater: null,
  });
  for (const cmd of ['get_input_devices', 'get_transcription_engines', 'get_apple_supported_languages', 'get_autostart']) {
    await p.waitForCalls(cmd, 1);
  }
  assert.deepEqual(await p.updaterCalls(), [{ op: 'check' }]);
  await p.page.getByText('Tallowmere is up to date.').waitFor();
  const general = p.page.getByRole('button', { name: 'General' });
  assert.equal(await general.getAttribute('aria-current'), 'page');
  // The startup box waits for the check.
  assert.equal(await p.page.getByRole('checkbox', { name: /Open at system startup/ }).isDisabled(), true);
  await p.settle('get_autostart', value(false));
  await p.page.getByRole('checkbox', { name: /Open at system startup/ }).and(p.page.locator(':enabled')).waitFor();
  for (const cmd of ['get_input_devices', 'get_transcription_engines', 'get_apple_supported_languages']) {
    await p.settle(cmd, fail(`${cmd} is down`));
  }
  await p.close();
});

test('settings that cannot be read show the error card, and Retry reads them again', async () => {
  const p = await harness.open('settings.html', {
    commands: { ...commands(), get_settings: [fail('failed to read settings: broken'), value(fixture('settings'))] },
  });
  await p.page.getByText('Could not load settings: failed to read settings: broken').waitFor();
  await p.screenshot('settings-load-error');
  await p.page.getByRole('button', { name: 'Retry' }).click();
  await p.page.getByRole('combobox', { name: 'Theme' }).waitFor();
  await p.close();
});

test('a registered login item with launchAtLogin false shows on and saves true once', async () => {
  const p = await open({ overrides: { get_autostart: value(true) } });
  const box = p.page.getByRole('checkbox', { name: /Open at system startup/ });
  await p.page.waitForFunction(() => document.querySelector('.settings-toggle input:checked') !== null);
  const records = await waitForSaves(p, 1);
  assert.equal(records.length, 1);
  assert.equal(records[0].launchAtLogin, true);
  assert.deepEqual({ ...records[0], launchAtLogin: false }, fixture('settings'));
  // The replaced record is checked again; it agrees now, so nothing more is saved.
  await p.waitForCalls('get_autostart', 2);
  await box.and(p.page.locator(':enabled')).waitFor();
  assert.equal((await saved(p)).length, 1);
  await p.close();
});

test('the startup toggle: its failures and their texts', async () => {
  // set_autostart refused: the box keeps its state.
  let p = await open({ overrides: { set_autostart: fail('failed to enable autostart: no session bus') } });
  let box = p.page.getByRole('checkbox', { name: /Open at system startup/ });
  await box.and(p.page.locator(':enabled')).click();
  await p.page.getByText('Could not update startup setting.').waitFor();
  assert.equal(await box.isChecked(), false);
  assert.deepEqual((await p.calls('set_autostart')).map((c) => c.args), [{ enabled: true }]);
  assert.equal((await saved(p)).length, 0);
  await p.close();

  // The login item changed but the preference could not be saved.
  p = await open({ overrides: { update_settings: fail('failed to write settings: disk full') } });
  box = p.page.getByRole('checkbox', { name: /Open at system startup/ });
  await box.and(p.page.locator(':enabled')).click();
  await p.page.getByText('Startup setting changed, but could not save the preference.').waitFor();
  assert.equal(await box.isChecked(), true);
  await p.close();

  // The check fails.
  p = await open({ overrides: { get_autostart: fail('failed to check autostart: gone') } });
  await p.page.getByText('Could not check startup setting.').waitFor();
  await p.close();

  // The check's own save fails.
  p = await open({
    overrides: { get_autostart: value(true), update_settings: fail('failed to write settings: disk full') },
  });
  await p.page.getByText('Could not save startup preference.').waitFor();
  await p.close();
});

test('an update without a content length shows 0 % until it is ready, then restarts', async () => {
  const p = await open({ updater: null });
  await p.page.getByText('Tallowmere is up to date.').waitFor();
  // An update whose download waits between its chunks and its end, so each step can be looked at.
  await p.page.evaluate(() => {
    const bridge = window.__TALLOWMERE__;
    let finish;
    window.finishDownload = () => finish();
    bridge.updater.check = async () => ({
      version: '0.2.0',
      notes: null,
      downloadAndInstall: async (onEvent) => {
        onEvent({ event: 'Started', data: { contentLength: null } });
        onEvent({ event: 'Progress', data: { chunkLength: 4096 } });
        await new Promise((resolve) => setTimeout(resolve, 0));
        onEvent({ event: 'Progress', data: { chunkLength: 4096 } });
        window.downloadWaiting = true;
        await new Promise((resolve) => (finish = resolve));
        onEvent({ event: 'Finished' });
      },
    });
  });
  await p.page.getByRole('button', { name: 'Check for updates' }).click();
  await p.page.getByText('Version 0.2.0 is available.').waitFor();
  await p.screenshot('settings-update-available');
  await p.page.getByRole('button', { name: 'Download & install' }).click();
  await p.page.waitForFunction(() => window.downloadWaiting === true);
  await p.page.getByText('Downloading… 0%').waitFor();
  assert.equal(await p.page.getByRole('button', { name: 'Check for updates' }).isDisabled(), true);
  assert.deepEqual(await p.processCalls(), []);
  await p.page.evaluate(() => window.finishDownload());
  await p.page.getByText('Update ready — restarting…').waitFor();
  await p.page.waitForFunction(() => window.__fakeShell.state.processCalls.length > 0);
  assert.deepEqual(await p.processCalls(), [{ op: 'relaunch' }]);
  await p.close();
});

test('a failed installation and a failed check show the one error text', async () => {
  let p = await open({
    updater: {
      version: '0.2.0',
      events: [
        { event: 'Started', data: { contentLength: 1000 } },
        { event: 'Progress', data: { chunkLength: 333 } },
      ],
      installError: 'signature verification failed',
    },
  });
  await p.page.getByRole('button', { name: 'Download & install' }).click();
  await p.page.getByText("Couldn't check for updates (offline?).").waitFor();
  // The button returns to "Check for updates"; no restart.
  await p.page.getByRole('button', { name: 'Check for updates' }).and(p.page.locator(':enabled')).waitFor();
  assert.deepEqual(await p.processCalls(), []);
  await p.close();

  p = await open({ updater: { checkError: 'error sending request' } });
  await p.page.getByText("Couldn't check for updates (offline?).").waitFor();
  await p.page.getByRole('button', { name: 'Check for updates' }).click();
  await p.page.getByText("Couldn't check for updates (offline?).").waitFor();
  assert.equal((await p.updaterCalls()).length, 2);
  await p.close();
});

test('Copy diagnostics: copied, and back to idle 2 s after the first of two presses', async () => {
  const p = await open({ clock: true });
  const button = p.page.getByRole('button', { name: 'Copy diagnostics' });
  await button.click();
  await p.page.getByRole('button', { name: 'Copied!' }).waitFor();
  // The report comes after the click's task: the web view refuses, the shell's clipboard takes it.
  assert.deepEqual(await p.clipboardWrites(), [{ via: 'native', text: 'Tallowmere Diagnostics\n' }]);
  await p.clock.runFor(1000);
  await p.page.getByRole('button', { name: 'Copied!' }).click();
  await p.clock.runFor(1001);
  await p.page.getByRole('button', { name: 'Copy diagnostics' }).waitFor();
  await p.close();

  const q = await open({ clock: true, overrides: { collect_diagnostics: fail('no log') } });
  await q.page.getByRole('button', { name: 'Copy diagnostics' }).click();
  await q.page.getByRole('button', { name: "Couldn't copy" }).waitFor();
  await q.clock.runFor(2000);
  await q.page.getByRole('button', { name: 'Copy diagnostics' }).waitFor();
  await q.close();
});

test('General: theme, sounds and retention save the exact values; controls wait while saving', async () => {
  const settings = { ...fixture('settings'), historyRetentionDays: 45 };
  const p = await open({ settings, overrides: { update_settings: deferred() } });
  const retention = p.page.getByRole('combobox', { name: 'Keep history for' });
  // A stored value the list does not offer is kept as its own entry.
  assert.equal(await retention.inputValue(), '45');
  assert.equal(await retention.locator('option:checked').textContent(), '45 days');

  await retention.selectOption({ label: 'Forever' });
  await p.waitForCalls('update_settings', 1);
  await p.page.getByText('Saving...').waitFor();
  for (const name of ['Theme', 'Keep history for']) {
    assert.equal(await p.page.getByRole('combobox', { name }).isDisabled(), true, name);
  }
  assert.equal(await p.page.getByRole('checkbox', { name: /Recording sounds/ }).isDisabled(), true);
  assert.equal(await p.page.getByRole('button', { name: 'Copy diagnostics' }).isDisabled(), false);
  assert.equal(await p.page.getByRole('button', { name: 'Check for updates' }).isDisabled(), false);
  await p.settle('update_settings', value(null));
  await p.page.getByText('Saving...').waitFor({ state: 'detached' });

  await retention.selectOption({ label: '30 days' });
  await p.waitForCalls('update_settings', 2);
  await p.settle('update_settings', value(null));
  await p.page.getByText('Saving...').waitFor({ state: 'detached' });
  await p.page.getByRole('combobox', { name: 'Theme' }).selectOption('dark');
  await p.waitForCalls('update_settings', 3);
  await p.settle('update_settings', value(null));
  await p.page.getByText('Saving...').waitFor({ state: 'detached' });
  await p.page.getByRole('checkbox', { name: /Recording sounds/ }).click();
  await p.waitForCalls('update_settings', 4);
  await p.settle('update_settings', value(null));

  const records = await saved(p);
  assert.strictEqual(records[0].historyRetentionDays, null);
  assert.strictEqual(records[1].historyRetentionDays, 30);
  assert.equal(records[2].theme, 'dark');
  assert.equal(records[3].soundEnabled, false);
  await p.close();
});

test('a refused save shows the stored value again', async () => {
  const p = await open({ overrides: { update_settings: fail('failed to write settings: disk full') } });
  const theme = p.page.getByRole('combobox', { name: 'Theme' });
  await theme.selectOption('light');
  await p.waitForCalls('update_settings', 1);
  await p.page.waitForFunction(() => document.querySelector('select[aria-label="Theme"]').value === 'system');
  await p.close();
});

test('Transcription: the engine, the microphone and the language pickers', async () => {
  const p = await open({ overrides: { get_transcription_engines: value(fixture('transcription-engines-unavailable')) } });
  await showTab(p, 'Transcription');
  const engine = p.page.getByRole('combobox', { name: 'Engine' });
  await engine.locator('option', { hasText: 'Apple SpeechAnalyzer (Unavailable)' }).waitFor({ state: 'attached' });
  assert.equal(await engine.locator('option').first().isDisabled(), true);
  await p.page.getByText('Apple SpeechAnalyzer status is unsupported.').waitFor();

  const mic = p.page.getByRole('combobox', { name: 'Microphone' });
  assert.deepEqual(await mic.locator('option').allTextContents(), ['System Default', 'USB Microphone', 'Built-in Microphone']);
  await mic.selectOption('USB Microphone');
  let records = await waitForSaves(p, 1);
  assert.equal(records[0].micDevice, 'USB Microphone');
  await mic.selectOption({ label: 'System Default' });
  records = await waitForSaves(p, 2);
  assert.strictEqual(records[1].micDevice, null);

  // The speech program's languages restrict the picker: no automatic entry.
  await p.page.getByRole('button', { name: /Français/ }).click();
  const options = p.page.getByRole('option');
  assert.deepEqual(await options.locator('.language-native').allTextContents(), ['English', 'Deutsch', 'Français', '日本語']);
  await p.page.getByRole('option', { name: /日本語/ }).click();
  records = await waitForSaves(p, 3);
  assert.equal(records[2].language, 'ja');

  // Automatic detection shows the second language, "en" while it is null.
  await p.page.getByRole('checkbox', { name: /Detect language automatically/ }).click();
  records = await waitForSaves(p, 4);
  assert.equal(records[3].autoLanguageDetection, true);
  await p.page.getByText('Defaults to English.', { exact: false }).waitFor();
  await p.close();
});

test('Transcription without devices or languages: no Microphone field, pickers with nothing to offer', async () => {
  const settings = { ...fixture('settings'), language: null, autoLanguageDetection: true, secondaryLanguage: null };
  const p = await open({
    settings,
    overrides: { get_input_devices: value([]), get_apple_supported_languages: value([]) },
  });
  await showTab(p, 'Transcription');
  await p.waitForCalls('get_apple_supported_languages', 1);
  await p.page.getByRole('combobox', { name: 'Engine' }).locator('option').first().waitFor({ state: 'attached' });
  assert.equal(await p.page.getByRole('combobox', { name: 'Microphone' }).count(), 0);
  await p.page.getByRole('button', { name: /Select a language/ }).first().click();
  await p.page.getByText('No languages found.').waitFor();
  await p.close();
});

test('vocabulary: a blur saves the exact list; blank rows are dropped and vanish after the save', async () => {
  const p = await open();
  await showTab(p, 'Transcription');
  const from = p.page.getByRole('textbox', { name: 'Misheard text' });
  const to = p.page.getByRole('textbox', { name: 'Correction' });
  const addWord = p.page.getByRole('button', { name: 'Add word' });
  await addWord.click();
  await from.nth(1).fill('  jason  ');
  await to.nth(1).focus(); // the blur of the misheard field commits the first time
  await waitForSaves(p, 1);
  await to.nth(1).fill('JSON');
  await addWord.click();
  await to.nth(2).fill('only a correction');
  await from.nth(0).focus(); // the blur of the correction field commits
  await waitForSaves(p, 2);
  await p.page.waitForFunction(() => document.querySelectorAll('.vocabulary-row').length === 2);
  await addWord.click();
  await from.nth(2).fill('   ');
  await from.nth(0).focus();
  const records = await waitForSaves(p, 3);
  assert.deepEqual(records[2].vocabulary, records[1].vocabulary);
  assert.deepEqual(records[0].vocabulary, [
    { from: 'tallow mere', to: 'Tallowmere' },
    { from: '  jason  ', to: '' },
  ]);
  assert.deepEqual(records[1].vocabulary, [
    { from: 'tallow mere', to: 'Tallowmere' },
    { from: '  jason  ', to: 'JSON' },
  ]);
  // The saved list replaced the rows.
  await p.page.waitForFunction(() => document.querySelectorAll('.vocabulary-row').length === 2);
  await p.screenshot('settings-transcription-light');
  await p.page.emulateMedia({ colorScheme: 'dark' });
  await p.screenshot('settings-transcription-dark');

  // Remove commits the rows without that one.
  const before = (await saved(p)).length;
  await p.page.getByRole('button', { name: 'Remove entry' }).first().click();
  const after = await waitForSaves(p, before + 1);
  assert.deepEqual(after.at(-1).vocabulary, [{ from: '  jason  ', to: 'JSON' }]);
  await p.close();
});

for (const colorScheme of ['light', 'dark']) {
  test(`the General tab in ${colorScheme} mode`, async () => {
    const p = await open({ colorScheme, updater: { version: '0.2.0' }, overrides: { get_autostart: value(false) } });
    await p.page.getByText('Version 0.2.0 is available.').waitFor();
    await p.page.getByRole('checkbox', { name: /Open at system startup/ }).and(p.page.locator(':enabled')).waitFor();
    assert.equal(await p.page.title(), 'Tallowmere Settings');
    await p.screenshot(`settings-general-${colorScheme}`);
    await p.close();
  });
}
