// The first-launch wizard inside the popover (index.html with firstLaunch true) under the fake shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, fail, fixture, pageHarness, value } from '../harness/index.mjs';
import { saved } from './settings-steps.mjs';

const harness = pageHarness();

const FIRST = { ...fixture('settings'), firstLaunch: true };
const STATUSES = fixture('model-statuses'); // tiny and base downloaded

const statuses = (downloaded) => STATUSES.map(({ model }) => ({ model, isDownloaded: downloaded.includes(model) }));

function commands(extra = {}) {
  return {
    get_settings: value(FIRST),
    get_app_status: value(fixture('app-status')),
    get_model_statuses: value(STATUSES),
    update_settings: value(null),
    check_mic_permission: value('granted'),
    check_accessibility: value(true),
    set_autostart: value(null),
    ...extra,
  };
}

async function openWizard(options = {}) {
  // The window the wizard asks for (the fake shell records the size; the viewport is the window).
  const viewport = { width: 360, height: 560 };
  const p = await harness.open('index.html', { viewport, ...options, commands: commands(options.commands) });
  await p.page.locator('.wizard').waitFor();
  if (options.clock) await p.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 500);
  return p;
}

const stepCount = (p) => p.page.locator('.wizard-step-count').textContent();
const footerButtons = (p) => p.page.locator('.wizard-footer button').allTextContents();
const primary = (p) => p.page.locator('.wizard-footer .wizard-primary');
const atStep = (p, step) => p.page.locator(`.wizard-step[data-step="${step}"]`).waitFor();

/** Walks forward from the welcome step with the primary button. */
async function goTo(p, step) {
  for (let at = 0; at < step; at++) {
    await atStep(p, at);
    await primary(p).click();
  }
  await atStep(p, step);
}

const STEPS = [
  ['Tallowmere is in your menu bar', 'No window, no Dock icon — just a wick that listens whenever you need to dictate.', ['Get started']],
  ['Pick a speech model', 'Smaller models respond faster. Larger models are more accurate.', ['Back', 'Next']],
  ['Choose a language', 'Auto-detect works for most people. Pick a language if you usually dictate in one language.', ['Back', 'Skip', 'Next']],
  ['Set your shortcut', 'Keep the default shortcut or choose one that will not conflict with your other apps.', ['Back', 'Skip', 'Next']],
  [
    'Start automatically?',
    'Tallowmere runs in the background so it is always ready when you need it. Enable this to launch it automatically when you sign in.',
    ['Back', 'Skip', 'Next'],
  ],
  ['Allow access', 'Tallowmere records only while you hold the shortcut, and audio never leaves this Mac.', ['Back', 'Skip', 'Next']],
  ["You're all set!", 'Hold the shortcut, speak, release — Tallowmere types the text right where your cursor is.', ['Back', 'Got it']],
];

for (const colorScheme of ['light', 'dark']) {
  test(`the seven steps, their texts and buttons (${colorScheme}); Back from the last returns to the permissions`, async () => {
    const p = await openWizard({ colorScheme, commands: { check_mic_permission: value('undetermined'), check_accessibility: value(false) } });
    assert.equal(await p.page.getByRole('group', { name: 'Onboarding progress' }).count(), 1);
    for (const [step, [title, text, buttons]] of STEPS.entries()) {
      await atStep(p, step);
      assert.equal(await p.page.locator('.wizard-title').textContent(), title);
      assert.equal(await p.page.locator('.wizard-text').textContent(), text);
      assert.equal(await stepCount(p), `Step ${step + 1} of 7`);
      assert.deepEqual(await footerButtons(p), buttons, `buttons of step ${step}`);
      const dots = await p.page.locator('.wizard-dot').evaluateAll((all) => all.map((d) => d.className));
      assert.deepEqual(dots, dots.map((_, i) => (i < step ? 'wizard-dot done' : i === step ? 'wizard-dot active' : 'wizard-dot')));
      if (step === 0) {
        const picture = p.page.locator('.wizard-icon-tile img');
        assert.match(await picture.getAttribute('src'), /^data:image\/png;base64,/);
        assert.deepEqual(await picture.evaluate((img) => [img.naturalWidth, img.naturalHeight, img.width, img.height]), [36, 36, 34, 34]);
      }
      if (step === 5) await p.page.getByTestId('permission-accessibility').getByRole('button', { name: 'Allow' }).waitFor();
      if (step === 6) assert.equal(await p.page.locator('.wizard-try').textContent(), 'Try it: hold Ctrl+Alt+Space and say something.');
      await p.screenshot(`wizard-step${step}-${colorScheme}`);
      if (step < 6) await primary(p).click();
    }
    await p.page.getByRole('button', { name: 'Back' }).click();
    await atStep(p, 5);
    await p.page.getByRole('button', { name: 'Skip' }).click();
    await atStep(p, 6);
    await p.close();
  });
}

test('model step: the configured model present enables Next at once; one missing keeps it disabled', async () => {
  const present = await openWizard();
  await goTo(present, 1);
  await present.page.locator('[data-model="base"]').getByText('In use').waitFor();
  await present.page.waitForFunction(() => !document.querySelector('.wizard-footer .wizard-primary').disabled);
  await present.close();

  const missing = await openWizard({ commands: { get_settings: value({ ...FIRST, model: 'medium' }) } });
  await goTo(missing, 1);
  await missing.page.locator('[data-model="medium"]').getByRole('button', { name: 'Download' }).waitFor();
  assert.equal(await primary(missing).isDisabled(), true);
  // Selecting a downloaded card writes the model and lets the wizard go on.
  await missing.page.locator('[data-model="tiny"]').getByRole('button', { name: 'Select' }).click();
  await missing.page.locator('[data-model="tiny"]').getByText('In use').waitFor();
  assert.deepEqual((await saved(missing)).map((s) => s.model), ['tiny']);
  assert.equal(await primary(missing).isDisabled(), false);
  await missing.close();
});

test('model step: downloading "small" writes the model and shows "In use"; a cancel writes nothing', async () => {
  const p = await openWizard({
    commands: {
      get_settings: value({ ...FIRST, model: 'medium' }),
      download_model_cmd: deferred(),
      cancel_model_download: value(null),
    },
  });
  await goTo(p, 1);
  const small = p.page.locator('[data-model="small"]');
  const medium = p.page.locator('[data-model="medium"]');

  await medium.getByRole('button', { name: 'Download' }).click();
  await medium.getByRole('button', { name: 'Cancel' }).click();
  await p.waitForCalls('cancel_model_download');
  await p.settle('download_model_cmd', fail('Download cancelled.'));
  await medium.getByRole('button', { name: 'Download' }).waitFor();
  assert.deepEqual(await saved(p), [], 'a cancel writes nothing');
  assert.equal(await primary(p).isDisabled(), true);

  await small.getByRole('button', { name: 'Download' }).click();
  const calls = await p.waitForCalls('download_model_cmd', 2);
  assert.deepEqual(calls[1].args, { modelName: 'small' });
  await p.emit('model-download-progress', { model: 'ggml-small.bin', downloaded: 233_000_000, total: 466_000_000, fraction: 0.5, done: false });
  await small.getByText('50%').waitFor();
  await p.page.waitForFunction(() => {
    const fill = document.querySelector('[data-model="small"] .progress-bar-fill');
    return Math.abs(fill.getBoundingClientRect().width - fill.parentElement.getBoundingClientRect().width / 2) < 1;
  }); // the bar eases to its width
  await p.screenshot('wizard-model-downloading-light');
  assert.equal(await primary(p).isDisabled(), true);

  await p.setAnswer('get_model_statuses', value(statuses(['tiny', 'base', 'small'])));
  const before = (await p.calls('get_model_statuses')).length;
  await p.settle('download_model_cmd', value(null));
  await small.getByText('In use').waitFor();
  assert.ok((await p.calls('get_model_statuses')).length > before, 'statuses read again after the download');
  assert.deepEqual((await saved(p)).map((s) => s.model), ['small']);
  assert.equal(await primary(p).isDisabled(), false);
  await p.close();
});

test('model step: a status read that fails after the download still writes the model', async () => {
  const p = await openWizard({ commands: { get_settings: value({ ...FIRST, model: 'medium' }), download_model_cmd: deferred() } });
  await goTo(p, 1);
  await p.page.locator('[data-model="small"]').getByRole('button', { name: 'Download' }).click();
  await p.waitForCalls('download_model_cmd');
  await p.setAnswer('get_model_statuses', fail('statuses unavailable'));
  await p.settle('download_model_cmd', value(null));
  await p.waitForCalls('update_settings');
  assert.deepEqual((await saved(p)).map((s) => s.model), ['small']);
  assert.equal(await primary(p).isDisabled(), false, 'a finished download lets the wizard go on');
  await p.close();
});

test('language, shortcut and start-up steps write at once; "Auto-detect" stores null', async () => {
  const p = await openWizard({ commands: { update_settings: [value(null), fail('failed to register shortcut: ctrl+shift+k is already grabbed'), value(null)] } });
  await goTo(p, 2);
  await p.page.locator('.language-trigger').getByText('Français').waitFor();
  await p.page.locator('.language-trigger').click();
  await p.page.locator('.language-search').waitFor();
  await p.screenshot('wizard-language-open-light');
  await p.page.locator('#language-option-auto').click();
  await p.page.locator('.language-panel').waitFor({ state: 'detached' });
  await p.page.locator('.language-trigger').getByText('Auto-detect').waitFor();
  assert.equal((await saved(p))[0].language, null);

  await primary(p).click();
  await atStep(p, 3);
  await p.page.getByRole('button', { name: 'Edit' }).click();
  await p.page.locator('.shortcut-capture').press('Control+Shift+K');
  await p.waitForCalls('update_settings', 2);
  assert.equal((await saved(p))[1].hotkey, 'ctrl+shift+k');
  // The refused shortcut: the editor keeps the previous one and the wizard shows no message.
  await p.page.locator('.shortcut-keys', { hasText: /^Ctrl\+Alt\+Space$/ }).waitFor();

  await primary(p).click();
  await atStep(p, 4);
  const box = p.page.getByRole('checkbox', { name: 'Open at system startup' });
  assert.equal(await box.isChecked(), false);
  // The box shows what was written, so it turns checked only once the answers are in: a click, then
  // the wait for them (check() wants the state at once).
  await box.click();
  const [autostart] = await p.waitForCalls('set_autostart');
  assert.deepEqual(autostart.args, { enabled: true });
  await p.waitForCalls('update_settings', 3);
  assert.equal((await saved(p))[2].launchAtLogin, true);
  await p.page.waitForFunction(() => document.querySelector('.wizard-check input').checked);
  await p.close();
});

test('permissions: the rows follow the checks every 2 s and "mic-permission"; leaving the step stops both', async () => {
  const p = await openWizard({
    clock: true,
    commands: {
      check_mic_permission: value('undetermined'),
      check_accessibility: value(false),
      request_mic_permission: value(null),
      request_accessibility: value(false),
      open_microphone_settings: value(null),
    },
  });
  assert.equal((await p.calls('check_mic_permission')).length, 0, 'nothing checked before the step');
  await goTo(p, 5);
  const mic = p.page.getByTestId('permission-microphone');
  const access = p.page.getByTestId('permission-accessibility');
  await mic.getByText('Required to hear your voice.').waitFor();
  await access.getByText('Lets Tallowmere paste text at your cursor.').waitFor();
  await p.page.getByText('Without Accessibility, transcripts are copied to the clipboard instead.').waitFor();

  await mic.getByRole('button', { name: 'Allow' }).click();
  await p.waitForCalls('request_mic_permission');
  await p.emit('mic-permission', false);
  await mic.getByRole('button', { name: 'Open Settings' }).click();
  await p.waitForCalls('open_microphone_settings');
  await access.getByRole('button', { name: 'Allow' }).click();
  await p.waitForCalls('request_accessibility');

  // Granted in the system settings: the next check, 2 s on, shows it.
  await p.setAnswer('check_mic_permission', value('granted'));
  await p.setAnswer('check_accessibility', value(true));
  const checks = (await p.calls('check_accessibility')).length;
  await p.clock.runFor(2000);
  await p.waitForCalls('check_accessibility', checks + 1);
  await p.page.locator('[data-testid=permission-microphone].granted').waitFor();
  await p.page.locator('[data-testid=permission-accessibility].granted').waitFor();
  assert.equal(await access.getByRole('button').count(), 0);
  assert.equal(await mic.getByRole('button').count(), 0);
  assert.equal(await access.locator('.permission-sign').textContent(), '✓');
  await p.screenshot('wizard-permissions-granted-light');
  await p.page.emulateMedia({ colorScheme: 'dark' });
  await p.screenshot('wizard-permissions-granted-dark');

  await primary(p).click();
  await atStep(p, 6);
  const after = (await p.calls('check_mic_permission')).length;
  await p.clock.runFor(10_000);
  assert.equal((await p.calls('check_mic_permission')).length, after, 'no checks after leaving the step');
  assert.equal(await p.listenerCount('mic-permission'), 0);
  await p.close();
});

test('a failed "firstLaunch" write leaves the last step showing, at 320 x 400', async () => {
  const p = await openWizard({ commands: { update_settings: fail('failed to write settings: disk full') } });
  await goTo(p, 6);
  await p.page.getByRole('button', { name: 'Got it' }).click();
  const [write] = await p.waitForCalls('update_settings');
  assert.equal(write.args.newSettings.firstLaunch, false);
  await p.page.waitForFunction(() => window.__fakeShell.calls('update_settings')[0].settled === 'rejected');
  await p.page.getByText("You're all set!").waitFor();
  assert.equal(await stepCount(p), 'Step 7 of 7');
  assert.equal(await p.page.locator('.popover-header').count(), 0);
  const sizes = (await p.windowCalls()).filter((c) => c.op === 'setSize').map((c) => c.args);
  assert.deepEqual(sizes, [[360, 560], [320, 400]]);
  await p.page.setViewportSize({ width: 320, height: 400 });
  await p.screenshot('wizard-write-failed-light');
  await p.close();
});
