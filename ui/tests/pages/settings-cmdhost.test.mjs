// The settings window against the real command layer (tallowmere-cmdhost) in a temporary HOME: every
// control's change reaches settings.json, and a font-size change resizes an open subtitle page through
// "live-subtitle-config". Skips while the command host is not built.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { cmdhostAvailable, fixture, pageHarness, unlessOurs, value } from '../harness/index.mjs';
import { showTab } from './settings-steps.mjs';

const harness = pageHarness();
const skip = unlessOurs(!cmdhostAvailable && 'tallowmere-cmdhost is not built');

/** The settings window on the command host; the login item is the shell's, so the table answers it. */
async function openSettings(commands = {}) {
  const p = await harness.open('settings.html', {
    cmdhost: true,
    // Not registered at first; the test answers true once it turns the toggle on.
    commands: { get_autostart: value(false), set_autostart: value(null), ...commands },
  });
  await p.page.getByRole('combobox', { name: 'Theme' }).waitFor();
  const file = join(p.host.home, '.config', 'Tallowmere', 'settings.json');
  /** Waits until settings.json holds `expected` for `key`, then returns the stored record. */
  const stored = async (key, expected) => {
    let last;
    for (let attempt = 0; attempt < 400; attempt++) {
      if (existsSync(file)) {
        last = JSON.parse(readFileSync(file, 'utf8'));
        if (JSON.stringify(last[key]) === JSON.stringify(expected)) return last;
      }
      await p.page.waitForTimeout(25);
    }
    assert.fail(`settings.json has ${key} = ${JSON.stringify(last?.[key])}, not ${JSON.stringify(expected)}`);
  };
  const idle = () => p.page.getByText('Saving...').waitFor({ state: 'detached' });
  return { p, stored, idle };
}

test('every control of the four tabs reaches settings.json', { skip }, async () => {
  const { p, stored, idle } = await openSettings();
  const { page } = p;

  await page.getByRole('combobox', { name: 'Theme' }).selectOption('dark');
  await stored('theme', 'dark');
  await idle();
  const sounds = (await page.getByRole('checkbox', { name: /Recording sounds/ }).isChecked()) === false;
  await page.getByRole('checkbox', { name: /Recording sounds/ }).click();
  await stored('soundEnabled', sounds);
  await idle();
  await p.setAnswer('get_autostart', value(true));
  await page.getByRole('checkbox', { name: /Open at system startup/ }).click();
  await stored('launchAtLogin', true);
  await idle();
  await page.getByRole('combobox', { name: 'Keep history for' }).selectOption({ label: '7 days' });
  await stored('historyRetentionDays', 7);
  await idle();
  await page.getByRole('combobox', { name: 'Keep history for' }).selectOption({ label: 'Forever' });
  await stored('historyRetentionDays', null);
  await idle();

  await showTab(p, 'Transcription');
  const detection = page.getByRole('checkbox', { name: /Detect language automatically/ });
  const detect = (await detection.isChecked()) === false;
  await detection.click();
  await stored('autoLanguageDetection', detect);
  await idle();
  await page.locator('.language-trigger').first().click();
  const option = page.locator('.language-option:not(.language-option-selected-row)').last();
  const code = (await option.getAttribute('id')).replace('language-option-', '');
  await option.click();
  await stored('language', code === 'auto' ? null : code);
  await idle();
  const mic = page.getByRole('combobox', { name: 'Microphone' });
  if ((await mic.count()) > 0) {
    const devices = await mic.locator('option').allTextContents();
    if (devices.length > 1) {
      await mic.selectOption(devices[1]);
      await stored('micDevice', devices[1]);
      await idle();
    }
  }
  await page.getByRole('button', { name: 'Add word' }).click();
  await page.getByRole('textbox', { name: 'Misheard text' }).last().fill(' kube ctl ');
  await page.getByRole('textbox', { name: 'Correction' }).last().focus(); // commits the misheard text
  await stored('vocabulary', [{ from: ' kube ctl ', to: '' }]);
  await idle();
  await page.getByRole('textbox', { name: 'Correction' }).last().fill('kubectl');
  await page.getByRole('combobox', { name: 'Engine' }).focus();
  await stored('vocabulary', [{ from: ' kube ctl ', to: 'kubectl' }]);
  await idle();

  await showTab(p, 'Dictation');
  await page.getByRole('button', { name: 'Edit' }).click();
  await page.keyboard.press('Control+Shift+KeyJ');
  await stored('hotkey', 'ctrl+shift+j');
  await idle();
  const paste = (await page.getByRole('checkbox', { name: /Paste into active app/ }).isChecked()) === false;
  await page.getByRole('checkbox', { name: /Paste into active app/ }).click();
  await stored('autoPaste', paste);
  await idle();
  const overlay = (await page.getByRole('checkbox', { name: /Show recording overlay/ }).isChecked()) === false;
  await page.getByRole('checkbox', { name: /Show recording overlay/ }).click();
  await stored('showRecordingOverlay', overlay);
  await idle();

  await showTab(p, 'Subtitles');
  await page.getByRole('checkbox', { name: /Translate subtitles/ }).click();
  await stored('subtitleTranslationEnabled', true);
  await idle();
  await page.getByRole('button', { name: /Select a language/ }).click();
  await page.getByRole('option', { name: /日本語/ }).click();
  await stored('subtitleTargetLanguage', 'ja');
  await idle();
  await page.getByRole('slider', { name: 'Subtitle font size' }).focus();
  await page.keyboard.press('ArrowRight');
  await stored('subtitleFontSize', 21);
  await idle();
  await page.getByRole('combobox', { name: 'Subtitle position' }).selectOption('top');
  const record = await stored('subtitlePosition', 'top');
  // The earlier changes are all still there.
  assert.equal(record.theme, 'dark');
  assert.equal(record.hotkey, 'ctrl+shift+j');
  assert.deepEqual(record.vocabulary, [{ from: ' kube ctl ', to: 'kubectl' }]);
  await p.close();
});

test('a font-size change resizes an open subtitle page through "live-subtitle-config"', { skip }, async () => {
  const { p, stored, idle } = await openSettings();
  const subtitle = await harness.open('subtitle.html', { commands: { get_settings: value(fixture('settings')) } });
  await subtitle.page.locator('.subtitle-overlay').waitFor();
  // The host's broadcast reaches the settings page; hand it on to the subtitle window as the shell would.
  await p.page.exposeFunction('forwardConfig', (payload) => subtitle.emit('live-subtitle-config', payload));
  await p.page.evaluate(() =>
    window.__TALLOWMERE__.listen('live-subtitle-config', (envelope) => window.forwardConfig(envelope.payload)),
  );
  await showTab(p, 'Subtitles');
  const slider = p.page.getByRole('slider', { name: 'Subtitle font size' });
  await slider.focus();
  for (let size = 21; size <= 24; size++) {
    await p.page.keyboard.press('ArrowRight');
    await stored('subtitleFontSize', size);
    await idle();
  }
  await subtitle.page.waitForFunction(
    () => getComputedStyle(document.querySelector('.subtitle-overlay')).fontSize === '24px',
  );
  await subtitle.close();
  await p.close();
});

/** Runs `body` with the command host's programs reading a folder of the installed `modes` ("eng-spa", ...). */
async function withModes(modes, body) {
  const data = mkdtempSync(join(tmpdir(), 'tallowmere-apertium-'));
  mkdirSync(join(data, 'modes'));
  for (const mode of modes) writeFileSync(join(data, 'modes', `${mode}.mode`), `lt-proc ${mode}.automorf.bin\n`);
  const previous = process.env.APERTIUM_DATADIR;
  process.env.APERTIUM_DATADIR = data; // the command host and its programs inherit it
  try {
    await body();
  } finally {
    if (previous === undefined) delete process.env.APERTIUM_DATADIR;
    else process.env.APERTIUM_DATADIR = previous;
    rmSync(data, { recursive: true, force: true });
  }
}

/** The speech program here knows English alone; these tests stand in one that also knows French. */
const kFrenchSpeech = { get_apple_supported_languages: value(['en', 'fr']) };

/** The page's latest status fetch for Spanish, once the command host has answered it. */
async function answeredStatus(p) {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const call = (await p.calls('get_translation_status')).filter((c) => c.args.target === 'es').at(-1);
    if (call?.settled) return call;
    if (Date.now() > deadline) assert.fail('the page asked for no status of Spanish, or had no answer');
    await p.page.waitForTimeout(25);
  }
}

/** French dictation, then Spanish as the subtitle target, through the controls. */
async function frenchDictationSpanishSubtitles({ p, stored, idle }) {
  const { page } = p;
  await showTab(p, 'Transcription');
  await page.locator('.language-trigger').first().click();
  await page.getByRole('option', { name: /Français/ }).click();
  await stored('language', 'fr');
  await idle();
  await showTab(p, 'Subtitles');
  await page.getByRole('checkbox', { name: /Translate subtitles/ }).click();
  await stored('subtitleTranslationEnabled', true);
  await idle();
  await page.getByRole('button', { name: /Select a language/ }).click();
  await page.getByRole('option', { name: /Español/ }).click();
  await stored('subtitleTargetLanguage', 'es');
  await idle();
}

test('with French dictation, Spanish subtitles follow the English captions: installed, no hint', { skip }, async () => {
  // Only the pair from English: one from French would be of no use to live subtitles.
  await withModes(['eng-spa'], async () => {
    const opened = await openSettings(kFrenchSpeech);
    const { p } = opened;
    await frenchDictationSpanishSubtitles(opened);
    const call = await answeredStatus(p);
    assert.deepEqual(call.args, { target: 'es', source: 'fr' });
    assert.equal(call.settled, 'resolved');
    const status = await p.page.evaluate(() => window.__TALLOWMERE__.invoke('get_translation_status', { target: 'es', source: 'fr' }));
    assert.deepEqual(status, { status: 'installed', source: 'en', target: 'es' });
    await p.page.getByRole('button', { name: /Español/ }).waitFor();
    assert.equal(await p.page.getByText('The translation model is not downloaded yet.').count(), 0);
    assert.equal(await p.page.getByRole('button', { name: 'Open System Settings' }).count(), 0);
    await p.screenshot('settings-subtitles-french-dictation-installed');
    await p.close();
  });
});

test('a pair from English that is not installed shows the hint; its button looks for the English package', { skip }, async () => {
  // Only the pair from French, which live subtitles never use.
  await withModes(['fra-spa'], async () => {
    const opened = await openSettings(kFrenchSpeech);
    const { p } = opened;
    const { page } = p;
    await frenchDictationSpanishSubtitles(opened);
    await page.getByText('The translation model is not downloaded yet.').waitFor();
    const status = await page.evaluate(() => window.__TALLOWMERE__.invoke('get_translation_status', { target: 'es', source: 'fr' }));
    assert.deepEqual(status, { status: 'needsDownload', source: 'en', target: 'es' });
    await p.screenshot('settings-subtitles-needs-download');

    // Where a software centre is installed the button opens it on the package; here nothing opens, and the
    // command says so (the page does not look at the answer).
    const centres = ['gnome-software', 'plasma-discover'];
    const folders = (process.env.PATH ?? '').split(delimiter);
    if (!centres.some((name) => folders.some((folder) => existsSync(join(folder, name))))) {
      await page.getByRole('button', { name: 'Open System Settings' }).click();
      await p.waitForCalls('open_translation_settings', 1);
      const answer = await page.evaluate(() =>
        window.__TALLOWMERE__.invoke('open_translation_settings').then(() => 'opened', (error) => error),
      );
      assert.equal(answer, 'no software centre to install apertium-eng-spa with');
      const log = join(p.host.home, '.local', 'state', 'org.tallowmere.Tallowmere', 'logs', 'Tallowmere.log');
      assert.ok(!readFileSync(log, 'utf8').includes('apertium-fr-es'), 'the French pair was looked for');
    }
    await p.close();
  });
});
