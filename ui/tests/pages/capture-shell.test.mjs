// The capture window's frame: tabs, the job banner and its exports, the model and recovery notices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, fail, fixture, pageHarness, value } from '../harness/index.mjs';
import { SCREEN, bannerButtons, jobEvent, quietCommands } from './capture-window.mjs';

const harness = pageHarness();
const open = (options = {}) =>
  harness.open('capture.html', { viewport: SCREEN, ...options, commands: quietCommands(options.commands) });

async function selectedTab(p) {
  return p.page.getByRole('tablist', { name: 'Capture window mode' }).getByRole('tab', { selected: true }).innerText();
}

test('the view comes from the address, falls back to Capture and follows capture:set-view and the tabs', async () => {
  for (const [query, expected] of [
    ['', 'Capture'],
    ['?view=settings', 'Capture'],
    ['?view=import', 'Import file'],
    ['?view=history', 'History'],
  ]) {
    const p = await open({ query });
    await p.page.getByRole('tablist', { name: 'Capture window mode' }).waitFor();
    assert.equal(await selectedTab(p), expected, `query ${JSON.stringify(query)}`);
    await p.close();
  }

  const p = await open();
  await p.page.getByRole('button', { name: 'Start capture' }).waitFor();
  await p.emit('capture:set-view', 'import');
  await p.page.getByRole('region', { name: 'Import media file' }).waitFor();
  assert.equal(await selectedTab(p), 'Import file');
  await p.emit('capture:set-view', 'nonsense');
  await p.page.getByRole('button', { name: 'Start capture' }).waitFor();
  await p.page.getByRole('tablist', { name: 'Capture window mode' }).getByRole('tab', { name: 'History' }).click();
  await p.page.getByRole('tablist', { name: 'Filter by type' }).waitFor();
  assert.equal(await selectedTab(p), 'History');
  await p.close();
});

test('the banner follows a job: segments alone show nothing, progress creates it, the last three lines', async () => {
  const p = await open();
  await p.page.getByRole('button', { name: 'Start capture' }).waitFor();
  const banner = p.page.getByRole('region', { name: 'Transcription job' });

  // A page opened while a job runs: segments alone make no banner, the next progress does.
  await p.emit('transcription-job', jobEvent('segment', 'job-0', { text: 'early' }));
  await p.emit('transcription-job', jobEvent('progress', 'job-0', { ratio: 0.1, label: 'Transcribing audio' }));
  await banner.getByText('Transcribing audio').waitFor();
  assert.deepEqual(await banner.locator('.job-preview-line').allInnerTexts(), ['early']);

  await p.emit('transcription-job', jobEvent('started', 'job-1'));
  await banner.getByText('Starting transcription').waitFor();
  assert.equal(await banner.locator('.job-preview-line').count(), 0, 'a new job starts with no lines');
  for (const text of ['a', 'b', 'c', 'd', 'e']) await p.emit('transcription-job', jobEvent('segment', 'job-1', { text }));
  await p.emit('transcription-job', jobEvent('progress', 'job-1', { ratio: 0.42, label: 'Transcribing audio' }));
  await banner.getByText('Transcribing audio').waitFor();
  assert.equal(await banner.locator('.job-progress-fill').evaluate((el) => el.style.width), '42%');
  assert.deepEqual(await banner.locator('.job-preview-line').allInnerTexts(), ['c', 'd', 'e']);
  assert.deepEqual(await banner.locator('.job-preview-line.latest').allInnerTexts(), ['e']);
  assert.equal(await banner.locator('[aria-live="polite"]').count(), 1);
  assert.deepEqual(await bannerButtons(p), ['Cancel']);

  // The record survives a visit to History; Cancel asks the native side and changes nothing by itself.
  await p.page.getByRole('tablist', { name: 'Capture window mode' }).getByRole('tab', { name: 'History' }).click();
  await p.page.getByRole('tablist', { name: 'Filter by type' }).waitFor();
  assert.equal(await banner.count(), 0, 'no banner on History');
  await p.page.getByRole('tablist', { name: 'Capture window mode' }).getByRole('tab', { name: 'Import file' }).click();
  await banner.getByText('Transcribing audio').waitFor();
  await p.setAnswer('cancel_transcription_job', fail('cancel refused'));
  await banner.getByRole('button', { name: 'Cancel' }).click();
  await p.waitForCalls('cancel_transcription_job');
  assert.deepEqual(await bannerButtons(p), ['Cancel']);

  await p.emit('transcription-job', jobEvent('cancelled', 'job-1', { reason: 'Cancelled after microphone transcription' }));
  await banner.getByText('Transcription cancelled').waitFor();
  await banner.getByText('Cancelled after microphone transcription').waitFor();
  assert.deepEqual(await bannerButtons(p), ['Dismiss']);
  await banner.getByRole('button', { name: 'Dismiss' }).click();
  await banner.waitFor({ state: 'detached' });
  await p.close();
});

test('completed and failed jobs: the message kept, progress full, the failure text shown', async () => {
  const p = await open();
  const banner = p.page.getByRole('region', { name: 'Transcription job' });
  await p.page.getByRole('button', { name: 'Start capture' }).waitFor();
  await p.emit('transcription-job', fixture('transcription-job-started'));
  await p.emit('transcription-job', fixture('transcription-job-failed'));
  await banner.getByText('Transcription failed').waitFor();
  await banner.getByText('Model not downloaded').waitFor();
  assert.match(await banner.getAttribute('class'), /\bfailed\b/);

  await p.emit('transcription-job', fixture('transcription-job-completed'));
  await banner.getByText('Transcription complete').waitFor();
  await banner.getByText('Model not downloaded').waitFor(); // "completed" keeps the message it found
  assert.deepEqual(await bannerButtons(p), ['SRT', 'VTT', 'Dismiss'], 'not the file of a video import');
  await p.close();
});

// After an import of `path`, a completed job offers these buttons.
const VIDEO_CASES = [
  { path: '/home/u/Clip.MOV', ffmpeg: true, buttons: ['SRT', 'VTT', 'Softsub', 'Hardsub', 'Dismiss'] },
  { path: '/home/u/Clip.MOV', ffmpeg: false, buttons: ['SRT', 'VTT', 'Dismiss'] },
  { path: '/home/u/voice.m4a', ffmpeg: true, buttons: ['SRT', 'VTT', 'Dismiss'] },
  { path: '/home/u/talk.webm', ffmpeg: true, buttons: ['SRT', 'VTT', 'Softsub', 'Hardsub', 'Dismiss'] },
];

test('video exports only for the job of a video import, with ffmpeg, whichever of answer and "started" came first', async () => {
  for (const { path, ffmpeg, buttons } of VIDEO_CASES) {
    for (const answerFirst of [true, false]) {
      const p = await open({
        query: '?view=import',
        commands: { is_ffmpeg_available: value(ffmpeg), import_media_file_path: deferred() },
      });
      await p.page.getByRole('button', { name: 'Browse files' }).waitFor();
      await p.waitForCalls('is_ffmpeg_available');
      await p.dragDrop({ type: 'drop', paths: [path], position: { x: 10, y: 10 } });
      await p.waitForCalls('import_media_file_path');
      if (answerFirst) await p.settle('import_media_file_path', value('job-7'));
      await p.emit('transcription-job', jobEvent('started', 'job-7'));
      if (!answerFirst) await p.settle('import_media_file_path', value('job-7'));
      await p.emit('transcription-job', jobEvent('completed', 'job-7', { sessionId: 'session-7' }));
      await p.page.getByText('Transcription complete').waitFor();
      await p.page.getByRole('button', { name: 'Browse files' }).waitFor(); // the import answer has arrived
      assert.deepEqual(await bannerButtons(p), buttons, `${path}, ffmpeg ${ffmpeg}, answer first ${answerFirst}`);
      await p.close();
    }
  }
});

test('subtitle export: dialog options, command arguments, cancel clears, errors shown', async () => {
  const p = await open({ commands: { export_subtitle_to_path: value(null) } });
  const banner = p.page.getByRole('region', { name: 'Transcription job' });
  await p.page.getByRole('button', { name: 'Start capture' }).waitFor();
  await p.emit('transcription-job', jobEvent('started', 'job-2'));
  await p.emit('transcription-job', jobEvent('completed', 'job-2', { sessionId: 'session-2' }));

  await p.queueDialog('save', '/home/u/out.srt');
  await banner.getByRole('button', { name: 'SRT' }).click();
  await banner.getByText('Subtitle exported.').waitFor();
  const [save] = (await p.dialogCalls()).filter((call) => call.kind === 'save');
  assert.deepEqual(save.options, {
    defaultPath: 'tallowmere-transcript.srt',
    filters: [{ name: 'SRT', extensions: ['srt'] }],
  });
  const [call] = await p.calls('export_subtitle_to_path');
  assert.deepEqual(call.args, { id: 'session-2', format: 'srt', path: '/home/u/out.srt' });

  // A cancelled dialog clears the earlier message and shows nothing.
  await banner.getByRole('button', { name: 'VTT' }).click();
  await banner.getByText('Subtitle exported.').waitFor({ state: 'detached' });
  assert.equal((await p.dialogCalls()).at(-1).options.defaultPath, 'tallowmere-transcript.vtt');
  assert.equal((await p.calls('export_subtitle_to_path')).length, 1);

  await p.setAnswer('export_subtitle_to_path', fail('failed to write export: Permission denied'));
  await p.queueDialog('save', '/root/out.vtt');
  await banner.getByRole('button', { name: 'VTT' }).click();
  await banner.getByText('failed to write export: Permission denied').waitFor();

  // A new job clears the banner's export error.
  await p.emit('transcription-job', jobEvent('started', 'job-3'));
  await banner.getByText('Starting transcription').waitFor();
  assert.equal(await banner.getByText('failed to write export: Permission denied').count(), 0);
  await p.close();
});

test('video export: open and save dialogs, then the command in the chosen mode; failures shown', async () => {
  const p = await open({
    query: '?view=import',
    commands: { import_media_file_path: value('job-4'), export_subtitled_video_to_path: value(null) },
  });
  const banner = p.page.getByRole('region', { name: 'Transcription job' });
  await p.page.getByRole('button', { name: 'Browse files' }).waitFor();
  await p.waitForCalls('is_ffmpeg_available');
  await p.dragDrop({ type: 'drop', paths: ['/home/u/talk.mp4'], position: { x: 1, y: 1 } });
  await p.waitForCalls('import_media_file_path');
  await p.emit('transcription-job', jobEvent('started', 'job-4'));
  await p.emit('transcription-job', jobEvent('completed', 'job-4', { sessionId: 'session-4' }));

  await p.queueDialog('open', '/home/u/talk.mp4');
  await p.queueDialog('save', '/home/u/talk-subtitled.mp4');
  await banner.getByRole('button', { name: 'Hardsub' }).click();
  await banner.getByText('Video exported.').waitFor();
  const dialogs = await p.dialogCalls();
  assert.deepEqual(dialogs.map((d) => [d.kind, d.options]), [
    ['open', { multiple: false, filters: [{ name: 'Video', extensions: ['mp4', 'mov', 'webm', 'mkv'] }] }],
    ['save', { defaultPath: 'tallowmere-hardsub.mp4', filters: [{ name: 'MP4 Video', extensions: ['mp4'] }] }],
  ]);
  assert.deepEqual((await p.calls('export_subtitled_video_to_path'))[0].args, {
    id: 'session-4',
    inputPath: '/home/u/talk.mp4',
    outputPath: '/home/u/talk-subtitled.mp4',
    mode: 'hard',
  });

  // Cancelling the video choice stops before the save dialog.
  await banner.getByRole('button', { name: 'Softsub' }).click();
  await p.page.waitForFunction(() => window.__fakeShell.state.dialogCalls.length === 3);
  assert.equal((await p.dialogCalls()).at(-1).kind, 'open');

  await p.setAnswer('export_subtitled_video_to_path', fail('ffmpeg subtitle export failed: Invalid data'));
  await p.queueDialog('open', '/home/u/talk.mp4');
  await p.queueDialog('save', '/home/u/soft.mp4');
  await banner.getByRole('button', { name: 'Softsub' }).click();
  await banner.getByText('ffmpeg subtitle export failed: Invalid data').waitFor();
  assert.equal(await banner.getByText('Video exported.').count(), 0);
  assert.equal((await p.calls('export_subtitled_video_to_path')).at(-1).args.mode, 'soft');
  assert.equal((await p.dialogCalls()).at(-1).options.defaultPath, 'tallowmere-softsub.mp4');
  await p.close();
});

test('the model notice: shown without a model, Start disabled, gone once a job status change finds one', async () => {
  const p = await open({
    commands: { get_app_status: [value({ ...fixture('app-status'), modelLoaded: false }), value(fixture('app-status'))] },
  });
  const notice = p.page.getByText('A Whisper model is required. Download it from the menu bar panel (Settings).');
  await notice.waitFor();
  assert.equal(await p.page.getByRole('button', { name: 'Start capture' }).isDisabled(), true);
  await p.emit('transcription-job', jobEvent('progress', 'job-5', { ratio: 0.2, label: 'Preparing audio' }));
  await notice.waitFor({ state: 'detached' });
  assert.equal((await p.calls('get_app_status')).length, 2);
  // A job is running: still no start.
  assert.equal(await p.page.getByRole('button', { name: 'Start capture' }).isDisabled(), true);
  // Another progress event is no status change; completing one is.
  await p.emit('transcription-job', jobEvent('progress', 'job-5', { ratio: 0.5, label: 'Preparing audio' }));
  await p.emit('transcription-job', jobEvent('completed', 'job-5', { sessionId: 's-5' }));
  await p.waitForCalls('get_app_status', 3);
  await p.page.waitForFunction(() => !document.querySelector('.capture-main').disabled);
  assert.equal((await p.calls('get_app_status')).length, 3);
  await p.close();
});

test('recovery: rows with date, duration and sources; a running recovery disables every button', async () => {
  const captures = [
    { id: '1001', micStartedAt: '2026-12-18T14:03:07.412Z', hasSystemAudio: true, durationMs: 400 },
    { id: '1002', micStartedAt: '2026-12-18T15:00:00.000Z', hasSystemAudio: false, durationMs: 61_500 },
  ];
  const p = await open({
    commands: {
      get_recoverable_captures: value(captures),
      recover_capture: deferred(),
      discard_recoverable_capture: fail('could not discard recording: No such file or directory'),
    },
  });
  const notice = p.page.getByRole('region', { name: 'Interrupted recording found' });
  await notice.waitFor();
  const rows = notice.locator('.recovery-row-text');
  const texts = await rows.allInnerTexts();
  assert.match(texts[0], / · 0:00 · mic \+ system audio$/);
  assert.match(texts[1], / · 1:02 · mic only$/);
  assert.match(texts[0], /2026/);

  await notice.getByRole('button', { name: 'Recover' }).first().click();
  await notice.getByRole('button', { name: 'Recovering…' }).waitFor();
  const buttons = notice.getByRole('button');
  assert.equal(await buttons.count(), 4);
  for (let i = 0; i < 4; i += 1) assert.equal(await buttons.nth(i).isDisabled(), true, `button ${i}`);
  assert.deepEqual((await p.calls('recover_capture'))[0].args, { id: '1001' });
  await p.settle('recover_capture', value('job-9'));
  await p.page.waitForFunction(() => document.querySelectorAll('.recovery-row').length === 1);
  assert.match(await rows.first().innerText(), /mic only$/);

  await notice.getByRole('button', { name: 'Discard' }).click();
  await notice.getByText('could not discard recording: No such file or directory').waitFor();
  assert.equal(await notice.locator('.recovery-row').count(), 1);
  await p.setAnswer('discard_recoverable_capture', value(null));
  await notice.getByRole('button', { name: 'Discard' }).click();
  await notice.waitFor({ state: 'detached' });

  // The list is read again when a tab with the notice is shown again.
  await p.page.getByRole('tablist', { name: 'Capture window mode' }).getByRole('tab', { name: 'History' }).click();
  await p.page.getByRole('tablist', { name: 'Capture window mode' }).getByRole('tab', { name: 'Capture' }).click();
  await p.waitForCalls('get_recoverable_captures', 2);
  await p.close();
});

test('a failed recovery keeps its row and shows the error; a failed list read only logs', async () => {
  const p = await open({
    commands: { get_recoverable_captures: value(fixture('recoverable-captures')), recover_capture: fail('recording is empty') },
  });
  const notice = p.page.getByRole('region', { name: 'Interrupted recording found' });
  await notice.getByRole('button', { name: 'Recover' }).click();
  await notice.getByText('recording is empty').waitFor();
  assert.equal(await notice.getByRole('button', { name: 'Recover' }).isEnabled(), true);
  await p.close();

  const q = await open({ commands: { get_recoverable_captures: fail('boom') } });
  await q.waitForCalls('get_recoverable_captures');
  await q.page.getByRole('button', { name: 'Start capture' }).waitFor();
  assert.equal(await q.page.getByText('Interrupted recording found').count(), 0);
  await q.close();
});
