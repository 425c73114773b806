// The popover (index.html, main window) under the fake shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, fail, fixture, pageHarness, value } from '../harness/index.mjs';

const harness = pageHarness();

const SETTINGS = fixture('settings');
const STATUS = fixture('app-status');

/** The answers every popover needs; `extra` overrides or adds commands. */
function commands(extra = {}) {
  return { get_settings: value(SETTINGS), get_app_status: value(STATUS), ...extra };
}

async function openPopover(options = {}) {
  const p = await harness.open('index.html', { ...options, commands: commands(options.commands) });
  await p.page.locator('.popover').waitFor();
  // The installed clock still follows real time; from here on only the test moves it.
  if (options.clock) await p.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 500);
  return p;
}

const timer = (p, text) => p.page.locator('[data-testid=status-timer]', { hasText: new RegExp(`^${text}$`) }).waitFor();
const gone = (p, selector) => p.page.locator(selector).waitFor({ state: 'detached' });
const windowOps = async (p, op) => (await p.windowCalls()).filter((c) => c.op === op);

test('the recording timer counts 0:00, 0:01, 1:15 and starts over at the next recording', async () => {
  const p = await openPopover({ clock: true });
  await p.page.getByTestId('status-label').getByText('Ready').waitFor();
  await p.emit('dictation-state', fixture('dictation-state-recording'));
  await timer(p, '0:00');
  assert.match(await p.page.getByTestId('status-label').textContent(), /^Recording\.\.\. 0:00$/);
  assert.equal(await p.page.getByTestId('status-dot').getAttribute('class'), 'status-dot recording');
  await p.clock.runFor(1000);
  await timer(p, '0:01');
  await p.clock.runFor(74_000);
  await timer(p, '1:15');

  await p.emit('dictation-state', fixture('dictation-state-transcribing'));
  await p.page.getByText('Transcribing...').waitFor();
  await p.page.locator('.popover-header .spinner').waitFor();
  await gone(p, '[data-testid=status-timer]');
  await p.clock.runFor(5000); // the interval went with the phase: nothing counts on

  await p.emit('dictation-state', fixture('dictation-state-recording'));
  await timer(p, '0:00');
  await p.clock.runFor(1000);
  await timer(p, '0:01');
  await p.close();
});

test('the clipboard banner, the result card and the error card follow the events', async () => {
  const p = await openPopover();
  const banner = p.page.getByText('Text copied to clipboard');

  await p.emit('dictation-state', { phase: 'idle', text: 'Copied words.', outputStatus: 'copiedToClipboard' });
  await banner.waitFor();
  await p.page.getByTestId('result-card').getByText('Copied words.').waitFor();
  assert.equal(await p.page.locator('.result-caption').textContent(), 'Last result');
  await p.emit('dictation-state', fixture('dictation-state-recording'));
  await banner.waitFor({ state: 'detached' });
  await p.page.getByTestId('result-card').getByText('Copied words.').waitFor(); // kept until the next text

  // "pasted" and "failed" show no banner; an empty text hides the card.
  for (const outputStatus of ['pasted', 'failed']) {
    await p.emit('dictation-state', { phase: 'idle', text: `${outputStatus} text`, outputStatus });
    await p.page.getByText(`${outputStatus} text`).waitFor();
    assert.equal(await banner.count(), 0, outputStatus);
  }
  await p.emit('dictation-state', { phase: 'idle', text: '', outputStatus: 'pasted' });
  await gone(p, '[data-testid=result-card]');

  // An error shows its text as received until a recording starts.
  await p.emit('dictation-state', fixture('dictation-state-error'));
  await p.page.getByTestId('dictation-error').getByText('Model not downloaded. Please download a model from Settings.').waitFor();
  await p.page.getByTestId('status-label').getByText('Error').waitFor();
  assert.equal(await p.page.getByTestId('status-dot').getAttribute('class'), 'status-dot error');
  await p.screenshot('popover-error-light');
  await p.emit('dictation-state', fixture('dictation-state-recording'));
  await gone(p, '[data-testid=dictation-error]');
  await p.close();
});

test('accessibility: on Linux the banner grants it itself and polling every 2 s stops once granted', async () => {
  const denied = value({ ...STATUS, accessibilityGranted: false });
  const p = await openPopover({
    clock: true,
    commands: { get_app_status: [denied, denied, denied, value(STATUS)], request_accessibility: value(false) },
  });
  const banner = p.page.getByTestId('accessibility-banner');
  await banner.getByText('Accessibility required').waitFor();
  await banner.getByText('⚠ Grant Accessibility permission to let Tallowmere work with other apps.').waitFor();
  // No settings panel holds the Linux grant: the button switches the accessibility bus on.
  assert.equal(await banner.getByRole('button', { name: 'Open System Settings' }).count(), 0);
  await banner.getByRole('button', { name: 'Allow' }).click();
  await p.waitForCalls('request_accessibility');
  assert.equal((await p.calls('open_accessibility_settings')).length, 0);
  assert.equal((await p.calls('get_app_status')).length, 1);

  await p.clock.runFor(2000);
  await p.waitForCalls('get_app_status', 2);
  await p.clock.runFor(2000);
  await p.waitForCalls('get_app_status', 3);
  await p.clock.runFor(2000);
  await p.waitForCalls('get_app_status', 4); // this answer says granted
  await banner.waitFor({ state: 'detached' });
  await p.clock.runFor(10_000);
  assert.equal((await p.calls('get_app_status')).length, 4, 'no polling once granted');
  await p.close();
});

test('accessibility: a hidden popover waits with its polling and reads the status the moment it is shown', async () => {
  const denied = value({ ...STATUS, accessibilityGranted: false });
  const p = await openPopover({ clock: true, commands: { get_app_status: [denied, denied, denied, denied, value(STATUS)] } });
  await p.page.getByTestId('accessibility-banner').waitFor();
  const setShown = (shown) =>
    p.page.evaluate((visible) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (visible ? 'visible' : 'hidden') });
      document.dispatchEvent(new Event('visibilitychange'));
    }, shown);

  await setShown(false);
  await p.clock.runFor(30_000);
  assert.equal((await p.calls('get_app_status')).length, 1, 'no reads while hidden');
  await setShown(true);
  await p.waitForCalls('get_app_status', 2); // at once, before any interval
  await p.clock.runFor(2000);
  await p.waitForCalls('get_app_status', 3);
  await setShown(false);
  await setShown(true); // shown again at once: one read now, then one interval, never two
  await p.waitForCalls('get_app_status', 4);
  await p.clock.runFor(2000);
  await p.waitForCalls('get_app_status', 5); // this answer says granted
  await p.page.getByTestId('accessibility-banner').waitFor({ state: 'detached' });
  await p.clock.runFor(10_000);
  assert.equal((await p.calls('get_app_status')).length, 5, 'one read per interval, and none once granted');
  await p.close();
});

test('a failed status read is only written to the console; no banner appears', async () => {
  const p = await openPopover({ commands: { get_app_status: deferred() } });
  const warning = p.page.waitForEvent('console', (m) => m.type() === 'warning' && m.text().startsWith('get_app_status failed:'));
  await p.waitForCalls('get_app_status');
  await p.settle('get_app_status', fail('status unavailable'));
  await warning;
  assert.equal(await p.page.locator('.setup-banner').count(), 0);
  await p.close();
});

test('the model banner downloads the configured model, follows its progress and hides once done', async () => {
  const unloaded = value({ ...STATUS, modelLoaded: false });
  const p = await openPopover({
    commands: {
      get_settings: value({ ...SETTINGS, model: 'small' }),
      get_app_status: unloaded,
      download_model_cmd: deferred(),
      cancel_model_download: value(null),
    },
  });
  const banner = p.page.getByTestId('model-banner');
  await banner.getByText('Model download needed').waitFor();
  await banner.getByText('is required for transcription.').waitFor();
  assert.equal(await banner.locator('.setup-banner-line').textContent(), 'Whisper small (466 MB) is required for transcription.');
  assert.equal(await banner.locator('strong').textContent(), 'small');
  await p.screenshot('popover-model-banner-light');
  await p.page.emulateMedia({ colorScheme: 'dark' });
  await p.screenshot('popover-model-banner-dark');
  await p.page.emulateMedia({ colorScheme: 'light' });

  // A cancelled download returns the banner to its idle form.
  await banner.getByRole('button', { name: 'Download' }).click();
  const [first] = await p.waitForCalls('download_model_cmd');
  assert.deepEqual(first.args, { modelName: 'small' });
  await banner.getByRole('button', { name: 'Cancel' }).click();
  await p.waitForCalls('cancel_model_download');
  await p.settle('download_model_cmd', fail('Download cancelled.'));
  await banner.getByRole('button', { name: 'Download' }).waitFor();

  // A failure shows its text and Retry starts over.
  await banner.getByRole('button', { name: 'Download' }).click();
  await p.waitForCalls('download_model_cmd', 2);
  await p.settle('download_model_cmd', fail('download failed: HTTP 404'));
  await banner.getByText('download failed: HTTP 404').waitFor();
  await banner.getByRole('button', { name: 'Retry' }).click();
  await p.waitForCalls('download_model_cmd', 3);

  await p.emit('model-download-progress', { model: 'ggml-small.bin', downloaded: 116_500_000, total: 466_000_000, fraction: 0.25, done: false });
  await banner.getByText('25% — 116.5 MB of 466 MB').waitFor();
  assert.equal(await banner.getByRole('progressbar').getAttribute('aria-valuenow'), '25');
  await p.screenshot('popover-downloading-light');
  await p.page.emulateMedia({ colorScheme: 'dark' });
  await p.screenshot('popover-downloading-dark');

  const reads = (await p.calls('get_app_status')).length;
  await p.settle('download_model_cmd', value(null));
  await banner.waitFor({ state: 'detached' });
  await p.waitForCalls('get_app_status', reads + 1); // the finished download is reflected
  assert.equal(await banner.count(), 0, 'done keeps the banner hidden while modelLoaded is still false');
  await p.close();
});

test('focus loss hides the popover, except while a download runs', async () => {
  const p = await openPopover({
    commands: { get_app_status: value({ ...STATUS, modelLoaded: false }), download_model_cmd: deferred() },
  });
  await p.focus(true);
  await p.focus(false);
  await p.page.waitForFunction(() => window.__fakeShell.state.windowCalls.some((c) => c.op === 'hide'));

  await p.page.getByTestId('model-banner').getByRole('button', { name: 'Download' }).click();
  await p.page.getByTestId('model-banner').getByRole('button', { name: 'Cancel' }).waitFor();
  await p.focus(true);
  await p.focus(false);
  await p.settle('download_model_cmd', value(null));
  await p.page.getByTestId('model-banner').waitFor({ state: 'detached' });
  assert.equal((await windowOps(p, 'hide')).length, 1, 'no hide during the download');
  await p.focus(true);
  await p.focus(false);
  await p.page.waitForFunction(() => window.__fakeShell.state.windowCalls.filter((c) => c.op === 'hide').length === 2);
  await p.close();
});

test('the instruction names the shortcut of the settings as they are each time the popover is shown', async () => {
  const p = await openPopover();
  const instruction = p.page.locator('.instruction');
  await instruction.getByText('Ctrl+Alt+Space').waitFor();
  // The settings window changed the shortcut while the popover was hidden; showing it gives it the focus.
  const reads = (await p.calls('get_settings')).length;
  await p.setAnswer('get_settings', value({ ...SETTINGS, hotkey: 'alt+k' }));
  await p.focus(false);
  await p.focus(true);
  await instruction.getByText('Alt+K').waitFor();
  assert.equal(await instruction.textContent(), 'Hold Alt+K to dictate');
  assert.equal((await p.calls('get_settings')).length, reads + 1, 'read once when shown, not when hidden');
  await p.screenshot('popover-shortcut-after-change');

  // Shown without the focus (a window manager that keeps it elsewhere): the page turns visible.
  await p.setAnswer('get_settings', value({ ...SETTINGS, hotkey: 'ctrl+shift+j' }));
  await p.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await instruction.getByText('Ctrl+Shift+J').waitFor();
  await p.close();
});

test('settings that cannot be read: the error card, defaults in the panel, and Retry', async () => {
  const p = await openPopover({
    commands: { get_settings: [fail('failed to read settings: permission denied'), value(SETTINGS)] },
  });
  await p.page.getByText('Could not load settings: failed to read settings: permission denied').waitFor();
  assert.equal(await p.page.locator('.instruction').textContent(), 'Hold Alt+D to dictate');
  await p.screenshot('popover-settings-error-light');
  await p.page.getByRole('button', { name: 'Retry' }).click();
  await p.page.getByText('Could not load settings').waitFor({ state: 'detached' });
  assert.equal(await p.page.locator('.instruction').textContent(), 'Hold Ctrl+Alt+Space to dictate');
  await p.close();
});

test('header and footer: close, Settings, History and Quit; the launchers do not hide', async () => {
  const p = await openPopover({
    commands: {
      open_settings_window: fail('settings window failed'),
      open_capture_window: value(null),
      quit_app: value(null),
    },
  });
  await p.page.getByRole('button', { name: 'Close popover' }).click();
  assert.equal((await windowOps(p, 'hide')).length, 1);

  const warning = p.page.waitForEvent('console', (m) => m.type() === 'warning' && m.text().startsWith('open_settings_window failed:'));
  await p.page.getByRole('button', { name: 'Settings' }).click();
  await warning;
  assert.equal((await windowOps(p, 'hide')).length, 2, 'hidden all the same');
  await p.page.getByRole('button', { name: 'History' }).click();
  await p.page.getByRole('button', { name: 'Open Capture' }).click();
  await p.page.getByRole('button', { name: 'Import File' }).click();
  const views = (await p.waitForCalls('open_capture_window', 3)).map((c) => c.args.view);
  assert.deepEqual(views, ['history', 'capture', 'import']);
  assert.equal((await windowOps(p, 'hide')).length, 3, 'only History hides');
  await p.page.getByRole('button', { name: 'Quit' }).click();
  await p.waitForCalls('quit_app');
  await p.close();
});

test('first launch: the wizard at 360 x 560 without always-on-top; focus loss keeps it; completion gives 320 x 400', async () => {
  const first = { ...SETTINGS, firstLaunch: true };
  const p = await openPopover({
    commands: {
      get_settings: value(first),
      update_settings: value(null),
      get_model_statuses: value(fixture('model-statuses')),
      check_mic_permission: value('granted'),
      check_accessibility: value(true),
    },
  });
  await p.page.getByText('Tallowmere is in your menu bar').waitFor();
  assert.equal(await p.page.locator('.popover-header').count(), 0, 'no header in the wizard');
  assert.equal(await p.page.locator('.popover-footer').count(), 0, 'no footer in the wizard');
  assert.deepEqual(
    (await p.windowCalls()).map(({ op, args }) => ({ op, args })),
    [
      { op: 'setSize', args: [360, 560] },
      { op: 'setAlwaysOnTop', args: [false] },
    ],
  );
  await p.focus(true);
  await p.focus(false);

  for (let step = 0; step < 6; step++) {
    await p.page.locator('.wizard-footer .wizard-primary').click();
  }
  await p.page.getByText("You're all set!").waitFor();
  await p.page.getByRole('button', { name: 'Got it' }).click();
  await p.page.locator('.popover-header').waitFor();
  const [write] = await p.waitForCalls('update_settings');
  assert.equal(write.args.newSettings.firstLaunch, false);
  await p.setAnswer('get_settings', value(write.args.newSettings)); // what the native side now holds
  assert.deepEqual((await windowOps(p, 'setSize')).map((c) => c.args), [[360, 560], [320, 400]]);
  assert.equal((await windowOps(p, 'hide')).length, 0, 'the wizard was never hidden');
  await p.focus(true);
  await p.focus(false);
  await p.page.waitForFunction(() => window.__fakeShell.state.windowCalls.some((c) => c.op === 'hide'));
  await p.close();
});

for (const colorScheme of ['light', 'dark']) {
  test(`the popover in ${colorScheme}: ready with a result, recording, transcribing`, async () => {
    const p = await openPopover({ colorScheme });
    await p.page.locator('.instruction').waitFor();
    await p.screenshot(`popover-ready-${colorScheme}`);
    await p.emit('dictation-state', { phase: 'idle', text: 'Let us meet on Friday at ten, in the small room.', outputStatus: 'copiedToClipboard' });
    await p.page.getByText('Text copied to clipboard').waitFor();
    await p.screenshot(`popover-result-${colorScheme}`);
    await p.emit('dictation-state', fixture('dictation-state-recording'));
    await timer(p, '0:00');
    await p.screenshot(`popover-recording-${colorScheme}`);
    await p.emit('dictation-state', fixture('dictation-state-transcribing'));
    await p.page.locator('.popover-header .spinner').waitFor();
    await p.screenshot(`popover-transcribing-${colorScheme}`);
    await p.close();
  });
}
