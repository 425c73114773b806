// The settings window's Dictation and Subtitles tabs under the fake shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, fail, fixture, pageHarness, value } from '../harness/index.mjs';
import { openSettingsPage, showTab, waitForSaves } from './settings-steps.mjs';

const harness = pageHarness();

function open(settings = fixture('settings'), overrides = {}, options = {}) {
  return openSettingsPage(
    harness,
    {
      get_settings: value(settings),
      update_settings: value(null),
      get_input_devices: value([]),
      get_transcription_engines: value(fixture('transcription-engines')),
      get_apple_supported_languages: value(['en', 'fr', 'ja']),
      get_autostart: value(settings.launchAtLogin),
      get_translation_status: value(fixture('translation-status')),
      open_translation_settings: value(null),
      ...overrides,
    },
    options,
  );
}

test('Dictation: a captured shortcut, automatic pasting and the overlay are saved', async () => {
  const p = await open();
  await showTab(p, 'Dictation');
  await p.page.getByRole('button', { name: 'Edit' }).click();
  await p.page.getByText('Press new shortcut...').waitFor();
  await p.page.keyboard.press('Alt+KeyK');
  let records = await waitForSaves(p, 1);
  assert.equal(records[0].hotkey, 'alt+k');
  await p.page.getByRole('checkbox', { name: /Paste into active app/ }).click();
  records = await waitForSaves(p, 2);
  assert.equal(records[1].autoPaste, false);
  await p.page.getByRole('checkbox', { name: /Show recording overlay/ }).click();
  records = await waitForSaves(p, 3);
  assert.equal(records[2].showRecordingOverlay, false);
  await p.close();
});

test('a refused shortcut leaves the stored one shown', async () => {
  const p = await open(fixture('settings'), { update_settings: fail('failed to register shortcut: taken') });
  await showTab(p, 'Dictation');
  await p.page.getByRole('button', { name: 'Edit' }).click();
  await p.page.keyboard.press('Alt+KeyK');
  await p.waitForCalls('update_settings', 1);
  await p.page.getByText('Ctrl+Alt+Space').waitFor();
  await p.close();
});

test('translation on with no target fetches nothing; "ja" fetches with the dictation language', async () => {
  const p = await open();
  await showTab(p, 'Subtitles');
  await p.page.getByRole('checkbox', { name: /Translate subtitles/ }).click();
  await waitForSaves(p, 1);
  await p.page.getByRole('button', { name: /Select a language/ }).click();
  // The picker lists the targets in the table's order, without an automatic entry.
  const codes = await p.page.locator('.language-option').evaluateAll((els) => els.map((e) => e.id.replace('language-option-', '')));
  assert.deepEqual(codes, ['en', 'zh', 'de', 'es', 'ru', 'ko', 'fr', 'ja', 'pt', 'tr', 'pl', 'nl', 'ar', 'it', 'id', 'hi', 'vi', 'uk', 'th']);
  assert.equal((await p.calls('get_translation_status')).length, 0);
  await p.page.getByRole('option', { name: /日本語/ }).click();
  const records = await waitForSaves(p, 2);
  assert.equal(records[1].subtitleTargetLanguage, 'ja');
  const [call] = await p.waitForCalls('get_translation_status', 1);
  assert.deepEqual(call.args, { target: 'ja', source: 'fr' });
  await p.close();
});

test('a stale status answer is dropped; only a status for the held target is shown', async () => {
  const settings = { ...fixture('settings'), subtitleTranslationEnabled: true, subtitleTargetLanguage: 'fr', language: null };
  const p = await open(settings, { get_translation_status: deferred() });
  await showTab(p, 'Subtitles');
  const [first] = await p.waitForCalls('get_translation_status', 1);
  assert.deepEqual(first.args, { target: 'fr', source: null });
  // Change the target while the first answer is outstanding.
  await p.page.getByRole('button', { name: /Français/ }).click();
  await p.page.getByRole('option', { name: /Deutsch/ }).click();
  await p.waitForCalls('get_translation_status', 2);
  await p.settle('get_translation_status', value({ status: 'needsDownload', source: 'en', target: 'fr' }), 'oldest');
  await p.settle('get_translation_status', value({ status: 'unsupported', source: 'en', target: 'de' }), 'newest');
  await p.page.getByText('This language pair is not supported for on-device translation.').waitFor();
  assert.equal(await p.page.getByText('The translation model is not downloaded yet.').count(), 0);
  await p.close();
});

test('"needsDownload" shows the hint; its link opens the system settings', async () => {
  const settings = { ...fixture('settings'), subtitleTranslationEnabled: true, subtitleTargetLanguage: 'fr' };
  const p = await open(settings);
  await showTab(p, 'Subtitles');
  await p.page.getByText('The translation model is not downloaded yet.').waitFor();
  await p.page.getByRole('button', { name: 'Open System Settings' }).click();
  await p.waitForCalls('open_translation_settings', 1);
  // Switching tabs and back fetches again.
  await showTab(p, 'General');
  await showTab(p, 'Subtitles');
  await p.waitForCalls('get_translation_status', 2);
  await p.close();
});

test('a target set while translation is off fetches nothing until it is turned on; a failure shows no hint', async () => {
  const settings = { ...fixture('settings'), subtitleTargetLanguage: 'fr' };
  const p = await open(settings, { get_translation_status: fail('System audio helper is not bundled.') });
  await showTab(p, 'Subtitles');
  await p.page.getByRole('checkbox', { name: /Translate subtitles/ }).waitFor();
  assert.equal((await p.calls('get_translation_status')).length, 0);
  await p.page.getByRole('checkbox', { name: /Translate subtitles/ }).click();
  await p.waitForCalls('get_translation_status', 1);
  await p.page.getByRole('button', { name: /Français/ }).waitFor();
  assert.equal(await p.page.getByText('The translation model is not downloaded yet.').count(), 0);
  assert.equal(await p.page.getByText('This language pair is not supported').count(), 0);
  await p.close();
});

test('dragging the font slider from 20 to 28 saves once with 28', async () => {
  const p = await open(fixture('settings'), { update_settings: deferred() });
  await showTab(p, 'Subtitles');
  const slider = p.page.getByRole('slider', { name: 'Subtitle font size' });
  await p.page.getByText('20px').waitFor();
  const box = await slider.boundingBox();
  const xOf = (v) => box.x + ((v - 14) / 22) * box.width;
  // Find where 20 sits under the pointer, press there and move step by step to 28.
  await p.page.mouse.move(xOf(20), box.y + box.height / 2);
  await p.page.mouse.down();
  const seen = new Set();
  for (let v = 20; v <= 28; v += 0.5) {
    await p.page.mouse.move(xOf(v), box.y + box.height / 2);
    seen.add(await slider.inputValue());
  }
  assert.equal(await slider.inputValue(), '28');
  await p.page.getByText('28px').waitFor();
  assert.equal((await p.calls('update_settings')).length, 0);
  await p.page.mouse.up();
  const [call] = await p.waitForCalls('update_settings', 1);
  assert.strictEqual(call.args.newSettings.subtitleFontSize, 28);
  // The slider stays enabled while the save runs.
  assert.equal(await slider.isDisabled(), false);
  await p.settle('update_settings', fail('failed to write settings: disk full'));
  // A refused save keeps the dragged value.
  await p.page.getByText('Saving...').waitFor({ state: 'detached' });
  assert.equal(await slider.inputValue(), '28');
  assert.equal((await p.calls('update_settings')).length, 1);
  assert.ok(seen.has('21') && seen.has('24'), `seen ${[...seen]}`);
  await p.close();
});

test('the arrow key moves the slider by one and saves on release; the position saves its value', async () => {
  const p = await open();
  await showTab(p, 'Subtitles');
  const slider = p.page.getByRole('slider', { name: 'Subtitle font size' });
  await slider.focus();
  await p.page.keyboard.press('ArrowRight');
  let records = await waitForSaves(p, 1);
  assert.strictEqual(records[0].subtitleFontSize, 21);
  await p.page.getByText('21px').waitFor();
  await p.page.getByRole('combobox', { name: 'Subtitle position' }).selectOption({ label: 'Top' });
  records = await waitForSaves(p, 2);
  assert.equal(records[1].subtitlePosition, 'top');
  await p.close();
});

for (const colorScheme of ['light', 'dark']) {
  test(`the Dictation and Subtitles tabs in ${colorScheme} mode`, async () => {
    const settings = { ...fixture('settings'), subtitleTranslationEnabled: true, subtitleTargetLanguage: 'fr' };
    const p = await open(settings, {}, { colorScheme });
    await showTab(p, 'Dictation');
    await p.page.getByText('Ctrl+Alt+Space').waitFor();
    await p.screenshot(`settings-dictation-${colorScheme}`);
    await showTab(p, 'Subtitles');
    await p.page.getByText('The translation model is not downloaded yet.').waitFor();
    await p.screenshot(`settings-subtitles-${colorScheme}`);
    await p.close();
  });
}
