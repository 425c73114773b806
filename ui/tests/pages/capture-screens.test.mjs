// Screenshots of the capture window's tabs at 800 x 600, light and dark, kept as test artefacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fixture, pageHarness, value } from '../harness/index.mjs';
import { SCREEN, jobEvent, quietCommands } from './capture-window.mjs';

const harness = pageHarness();
const T0 = Date.parse('2026-12-19T09:00:00.000Z');

async function runningJob(p) {
  await p.emit('transcription-job', jobEvent('started', 'job-1'));
  for (const text of [
    "Let's settle the release date before the review.",
    'The build on Thursday looked fine, apart from the slow import of long recordings that we saw last week.',
    'Then Friday it is.',
  ]) {
    await p.emit('transcription-job', jobEvent('segment', 'job-1', { text }));
  }
  await p.emit('transcription-job', jobEvent('progress', 'job-1', { ratio: 0.42, label: 'Transcribing microphone' }));
  await p.page.getByText('Transcribing microphone').waitFor();
}

for (const colorScheme of ['light', 'dark']) {
  test(`capture window screens, ${colorScheme}`, async () => {
    const shot = (p, name) => p.screenshot(`capture-${name}-${colorScheme}`);

    let p = await harness.open('capture.html', {
      viewport: SCREEN,
      colorScheme,
      commands: quietCommands({ start_capture_recording: value({ systemAudioActive: true, systemAudioError: null }) }),
      clock: { time: T0 },
    });
    await p.clock.pauseAt(T0 + 30_000); // well after the page load, however busy the machine
    await p.page.getByRole('button', { name: 'Start capture' }).waitFor();
    await shot(p, 'idle');
    await p.page.getByRole('button', { name: 'Start capture' }).click();
    await p.page.getByRole('button', { name: 'Stop capture' }).waitFor();
    await p.page.waitForFunction(() => window.__fakeShell.listenerCount('capture-level') === 1);
    await p.emit('capture-level', { mic: 0.62, system: 0.27 });
    await p.clock.runFor(83_000);
    assert.equal(await p.page.locator('.capture-timer').innerText(), '1:23');
    await shot(p, 'recording');
    await p.close();

    p = await harness.open('capture.html', { viewport: SCREEN, colorScheme, commands: quietCommands() });
    await p.page.getByRole('button', { name: 'Start capture' }).waitFor();
    await runningJob(p);
    await shot(p, 'job-running');
    await p.page.getByRole('tablist', { name: 'Capture window mode' }).getByRole('tab', { name: 'Import file' }).click();
    await p.page.getByRole('button', { name: 'Browse files' }).waitFor();
    await shot(p, 'import-job-running');
    await p.page.getByRole('tablist', { name: 'Capture window mode' }).getByRole('tab', { name: 'History' }).click();
    await p.page.getByRole('tablist', { name: 'Filter by type' }).waitFor();
    await shot(p, 'history');
    await p.close();

    p = await harness.open('capture.html', {
      viewport: SCREEN,
      colorScheme,
      query: '?view=import',
      commands: quietCommands({ import_media_file_path: value('job-2'), export_subtitle_to_path: value(null) }),
    });
    await p.page.getByRole('button', { name: 'Browse files' }).waitFor();
    await shot(p, 'import-idle');
    await p.dragDrop({ type: 'enter', paths: ['/home/u/standup.mov'], position: { x: 300, y: 200 } });
    await p.page.getByRole('heading', { name: 'Drop to transcribe' }).waitFor();
    await shot(p, 'import-dragging');
    await p.waitForCalls('is_ffmpeg_available');
    await p.dragDrop({ type: 'drop', paths: ['/home/u/standup.mov'], position: { x: 300, y: 200 } });
    await p.waitForCalls('import_media_file_path');
    await p.emit('transcription-job', jobEvent('started', 'job-2'));
    await p.emit('transcription-job', jobEvent('completed', 'job-2', { sessionId: 'session-2' }));
    await p.queueDialog('save', '/home/u/standup.srt');
    await p.page.getByRole('button', { name: 'SRT' }).click();
    await p.page.getByText('Subtitle exported.').waitFor();
    await shot(p, 'import-job-completed');
    await p.close();

    // Everything the frame can say at once: no model, a recording to recover, no system audio, a failed job.
    p = await harness.open('capture.html', {
      viewport: SCREEN,
      colorScheme,
      commands: quietCommands({
        get_app_status: value({ ...fixture('app-status'), modelLoaded: false }),
        get_recoverable_captures: value(fixture('recoverable-captures')),
        get_system_audio_capture_status: value({ available: false, status: 'denied', reason: 'Screen recording permission is required to capture system audio.' }),
      }),
    });
    await p.page.getByText('Interrupted recording found').waitFor();
    await p.page.getByText('Screen Recording recommended').waitFor();
    await p.emit('transcription-job', fixture('transcription-job-started'));
    await p.emit('transcription-job', fixture('transcription-job-failed'));
    await p.page.getByText('Transcription failed').waitFor();
    await shot(p, 'notices');
    await p.page.locator('.capture-body').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await shot(p, 'notices-scrolled');
    await p.close();
  });
}
