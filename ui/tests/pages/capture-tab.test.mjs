// The Capture tab: sources, start and stop, the timer, the level meters and what the native side reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, fail, fixture, pageHarness, value } from '../harness/index.mjs';
import { SCREEN, quietCommands } from './capture-window.mjs';

const harness = pageHarness();
const T0 = Date.parse('2026-12-19T09:00:00.000Z');
// Where the tests stop the page's clock: well after any page load, however busy the machine.
const PAUSE = T0 + 30_000;
const open = (options = {}) =>
  harness.open('capture.html', { viewport: SCREEN, ...options, commands: quietCommands(options.commands) });

const tile = (p, name) => p.page.getByRole('group', { name: 'Capture sources' }).getByRole('button', { name: new RegExp(`^${name}`) });
const meter = (p, name) => p.page.getByRole('meter', { name });
const pressed = async (p) => [await tile(p, 'You').getAttribute('aria-pressed'), await tile(p, 'Others').getAttribute('aria-pressed')];
const timer = (p) => p.page.locator('.capture-timer');

test('tiles: one source always stays on, and the start sends the chosen mode and option', async () => {
  const p = await open({ commands: { start_capture_recording: value({ systemAudioActive: true, systemAudioError: null }) } });
  await p.waitForCalls('get_system_audio_capture_status');
  const hint = p.page.getByText('Use earphones');
  assert.deepEqual(await pressed(p), ['true', 'true']);
  await hint.waitFor();
  await tile(p, 'You').click();
  assert.deepEqual(await pressed(p), ['false', 'true']);
  assert.equal(await hint.count(), 0);
  await tile(p, 'Others').click(); // the only source left
  assert.deepEqual(await pressed(p), ['false', 'true']);
  await tile(p, 'You').click();
  assert.deepEqual(await pressed(p), ['true', 'true']);
  await tile(p, 'Others').click();
  assert.deepEqual(await pressed(p), ['true', 'false']);

  await p.page.getByLabel('Show live subtitles').uncheck();
  await p.page.getByRole('button', { name: 'Start capture' }).click();
  await p.page.getByRole('button', { name: 'Stop capture' }).waitFor();
  assert.deepEqual((await p.calls('start_capture_recording'))[0].args, { mode: 'mic', showSubtitles: false });
  assert.equal(await p.page.getByText('System audio is unavailable').count(), 0, 'no notice for the microphone alone');
  // Locked while recording: tiles and the option.
  assert.equal(await tile(p, 'You').isDisabled(), true);
  assert.equal(await tile(p, 'Others').isDisabled(), true);
  assert.equal(await p.page.getByLabel('Show live subtitles').isDisabled(), true);
  await p.page.getByText('Live', { exact: true }).waitFor();
  await p.close();
});

test('level events: the meter values as sent, the fill clamped, nothing once stopped', async () => {
  const p = await open({
    commands: {
      start_capture_recording: value({ systemAudioActive: true, systemAudioError: null }),
      stop_capture_recording: value('job-1'),
    },
  });
  await p.page.getByRole('button', { name: 'Start capture' }).click();
  await p.page.getByRole('button', { name: 'Stop capture' }).waitFor();
  await p.page.waitForFunction(() => window.__fakeShell.listenerCount('capture-level') === 1);

  await p.emit('capture-level', { mic: 0.4, system: null });
  await p.page.waitForFunction(() => document.querySelector('[aria-label="Microphone level"]').getAttribute('aria-valuenow') === '40');
  assert.equal(await meter(p, 'System audio level').getAttribute('aria-valuenow'), '0');

  await p.emit('capture-level', { mic: 1.3, system: 0.25 });
  await p.page.waitForFunction(() => document.querySelector('[aria-label="Microphone level"]').getAttribute('aria-valuenow') === '130');
  assert.equal(await meter(p, 'Microphone level').locator('.level-meter-fill').evaluate((el) => el.style.width), '100%');
  assert.equal(await meter(p, 'System audio level').getAttribute('aria-valuenow'), '25');
  assert.equal(await meter(p, 'System audio level').locator('.level-meter-fill').evaluate((el) => el.style.width), '25%');

  await p.page.getByRole('button', { name: 'Stop capture' }).click();
  await p.page.getByRole('button', { name: 'Start capture' }).waitFor();
  assert.equal(await meter(p, 'Microphone level').getAttribute('aria-valuenow'), '0');
  await p.page.waitForFunction(() => window.__fakeShell.listenerCount('capture-level') === 0);
  await p.close();
});

test('the timer: 0:00 at the start, 0:59 after 59.9 s, 1:00 after 60 s', async () => {
  const p = await open({ clock: { time: T0 }, commands: { start_capture_recording: value({ systemAudioActive: true, systemAudioError: null }) } });
  await p.clock.pauseAt(PAUSE);
  await p.page.getByRole('button', { name: 'Start capture' }).click();
  await timer(p).waitFor();
  assert.equal(await timer(p).innerText(), '0:00');
  await p.clock.runFor(59_900);
  assert.equal(await timer(p).innerText(), '0:59');
  await p.clock.runFor(100);
  assert.equal(await timer(p).innerText(), '1:00');
  await p.close();
});

test('a recording found at mount resumes its timer: ten minutes in reads 10:00; no start time reads 0:00', async () => {
  for (const [micStartedAt, expected] of [
    [new Date(PAUSE - 600_000).toISOString(), '10:00'],
    [null, '0:00'],
    ['not a time', '0:00'],
  ]) {
    const p = await open({
      clock: { time: T0 },
      commands: {
        get_app_status: value({ ...fixture('app-status'), modelLoaded: false }),
        get_capture_recording_status: deferred(),
      },
    });
    // The status is read at a known moment of the page's clock.
    await p.waitForCalls('get_capture_recording_status');
    await p.clock.pauseAt(PAUSE);
    await p.settle('get_capture_recording_status', value({ isRecording: true, micStartedAt }));
    await p.page.getByRole('button', { name: 'Stop capture' }).waitFor();
    await p.clock.runFor(500);
    assert.equal(await timer(p).innerText(), expected, `micStartedAt ${micStartedAt}`);
    // No model, but a running recording can always be stopped.
    assert.equal(await p.page.getByRole('button', { name: 'Stop capture' }).isEnabled(), true);
    assert.deepEqual(await pressed(p), ['true', 'true']);
    await p.close();
  }
});

test('a failed stop that ended the recording natively returns to Start; one that did not keeps Stop', async () => {
  const recording = { isRecording: true, micStartedAt: fixture('capture-recording-status').micStartedAt };
  for (const [after, button] of [
    [{ isRecording: false, micStartedAt: null }, 'Start capture'],
    [recording, 'Stop capture'],
  ]) {
    const p = await open({
      commands: {
        get_capture_recording_status: [value(recording), value(after)],
        stop_capture_recording: fail('no audio was captured'),
      },
    });
    await p.page.getByRole('button', { name: 'Stop capture' }).click();
    await p.page.getByText('no audio was captured').waitFor();
    await p.waitForCalls('get_capture_recording_status', 2);
    await p.page.getByRole('button', { name: button }).waitFor();
    assert.equal(await p.page.getByRole('button', { name: /capture$/ }).innerText(), button);
    await p.close();
  }
});

test('start results and failures: the system-audio notice, refusals, capture-error', async () => {
  const p = await open({
    commands: { start_capture_recording: [fail('capture recording is already active'), value(fixture('capture-start'))] },
  });
  const start = p.page.getByRole('button', { name: 'Start capture' });
  await start.click();
  await p.page.getByText('capture recording is already active').waitFor();
  assert.equal(await start.isVisible(), true);
  await start.click();
  await p.page.getByText('System audio is unavailable — recording your microphone only.').waitFor();
  assert.equal(await p.page.getByText('capture recording is already active').count(), 0);
  await p.emit('capture-error', 'System audio capture stopped: helper exited');
  await p.page.getByText('System audio capture stopped: helper exited').waitFor();
  assert.equal(await p.page.getByRole('button', { name: 'Stop capture' }).isVisible(), true);
  await p.close();
});

test('live subtitles: a segment locks the tiles without a recording, ended unlocks, errors shown', async () => {
  const p = await open({ commands: { get_live_subtitle_status: value(true) } });
  await p.waitForCalls('get_live_subtitle_status');
  await p.page.waitForFunction(() => document.querySelector('.source-tile-button').disabled);
  await p.emit('live-subtitle', fixture('live-subtitle-ended'));
  await p.page.waitForFunction(() => !document.querySelector('.source-tile-button').disabled);
  await p.emit('live-subtitle', fixture('live-subtitle-segment'));
  await p.page.waitForFunction(() => document.querySelector('.source-tile-button').disabled);
  await p.emit('live-subtitle', fixture('live-subtitle-ended'));
  await p.emit('live-subtitle', { type: 'error', message: 'Speech recognizer stopped' });
  await p.page.getByText('Speech recognizer stopped').waitFor();
  assert.equal(await tile(p, 'You').isDisabled(), false, 'an error with a message leaves the state');
  await p.emit('live-subtitle', { type: 'error' });
  await p.page.waitForFunction(() => document.querySelector('.source-tile-button').disabled);
  await p.close();
});

test('system audio unavailable: the warning with the reason or the error, and the settings button', async () => {
  for (const [answer, text] of [
    [value({ available: false, status: 'denied', reason: 'Screen recording permission is missing.' }), 'Screen recording permission is missing. You can still record your microphone only.'],
    [value({ available: false, status: 'unavailable', reason: null }), 'System audio capture is unavailable. You can still record your microphone only.'],
    [fail('failed to run system audio helper: not found'), 'failed to run system audio helper: not found You can still record your microphone only.'],
  ]) {
    const p = await open({ commands: { get_system_audio_capture_status: answer, open_screen_recording_settings: value(null) } });
    await p.page.getByText('Screen Recording recommended').waitFor();
    await p.page.getByText(text, { exact: true }).waitFor();
    await p.page.getByRole('button', { name: 'Open System Settings' }).click();
    await p.waitForCalls('open_screen_recording_settings');
    await p.close();
  }
});

test('a late status read that finds a recording also sets it; Start is disabled while a job runs', async () => {
  const p = await open({ commands: { get_capture_recording_status: deferred() } });
  await p.emit('transcription-job', { type: 'progress', jobId: 'j', ratio: 0.5, label: 'Transcribing audio' });
  await p.page.getByText('Transcribing audio').waitFor();
  assert.equal(await p.page.getByRole('button', { name: 'Start capture' }).isDisabled(), true);
  await p.settle('get_capture_recording_status', value({ isRecording: true, micStartedAt: new Date().toISOString() }));
  await p.page.getByRole('button', { name: 'Stop capture' }).waitFor();
  assert.equal(await p.page.getByRole('button', { name: 'Stop capture' }).isEnabled(), true);
  await p.close();
});
