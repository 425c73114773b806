// The capture window against the real command layer: an import from the drop zone and a capture from the tab,
// followed by the job banner to the stored session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { cmdhostAvailable, pageHarness, unlessOurs } from '../harness/index.mjs';
import { SCREEN } from './capture-window.mjs';
import { startPulseServer } from './pulse-server.mjs';
import { wavOf } from './wav.mjs';

const harness = pageHarness();
const SPEECH = '/usr/share/pocketsphinx/test/data/goforward.raw'; // 16 kHz mono, "go forward ten meters"
const LONG = { timeout: 150_000 };
const noHost = unlessOurs(!cmdhostAvailable && 'tallowmere-cmdhost is not built');
const noSpeech = unlessOurs(!existsSync(SPEECH) && 'pocketsphinx-testdata is not installed');

const notFound = (answer) => !answer.ok && /^Command \S+ not found$/.test(answer.error);

async function previews(p) {
  const answer = await p.host.invoke('get_session_previews', { limit: 10 });
  assert.equal(answer.ok, true, answer.error);
  return answer.value;
}

test('an import from the drop zone runs to "completed", is stored, and exports as SRT', { skip: noHost || noSpeech }, async () => {
  const p = await harness.open('capture.html', { cmdhost: true, viewport: SCREEN, query: '?view=import' });
  assert.ok(!notFound(await p.host.invoke('import_media_file_path', { path: '' })), 'the command host has no import_media_file_path');
  const file = join(p.host.home, 'Go Forward.wav');
  writeFileSync(file, wavOf(readFileSync(SPEECH)));
  await p.page.getByRole('button', { name: 'Browse files' }).waitFor();
  await p.dragDrop({ type: 'drop', paths: [file], position: { x: 100, y: 100 } });
  const banner = p.page.getByRole('region', { name: 'Transcription job' });
  await banner.getByText('Transcription complete').waitFor(LONG);

  const [stored] = await previews(p);
  assert.equal(stored.session.mode, 'file_import');
  assert.equal(stored.session.sourcePath, file);
  assert.match(stored.preview, /go forward/i);

  const target = join(p.host.home, 'out.srt');
  await p.queueDialog('save', target);
  await banner.getByRole('button', { name: 'SRT' }).click();
  await banner.getByText('Subtitle exported.').waitFor();
  assert.match(readFileSync(target, 'utf8'), /^1\r?\n\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3}\r?\n.*go forward/im);
  assert.deepEqual(await banner.getByRole('button').allInnerTexts(), ['SRT', 'VTT', 'Dismiss'], 'a WAV offers no video export');
  await p.close();
});

test('a capture from the tab on a private sound server: speech in, the banner to "completed", the session stored', { skip: noHost || noSpeech }, async () => {
  const pulse = await startPulseServer(); // the test's own: one that does not start fails it
  const previous = process.env.PULSE_SERVER;
  process.env.PULSE_SERVER = pulse.address; // the command host inherits it
  let p;
  try {
    p = await harness.open('capture.html', { cmdhost: true, viewport: SCREEN });
    assert.ok(!notFound(await p.host.invoke('get_capture_recording_status')), 'the command host has no capture commands');
    await p.page.getByLabel('Show live subtitles').uncheck();
    await p.page.getByRole('button', { name: 'Start capture' }).click();
    await p.page.getByRole('button', { name: 'Stop capture' }).waitFor();
    assert.ok(await pulse.waitForRecordStreams(1), 'nothing records from the sound server');
    const played = pulse.playRawS16(SPEECH, 16_000);
    // The level events of the real recording reach the meter.
    await p.page.waitForFunction(
      () => Number(document.querySelector('[aria-label="Microphone level"]').getAttribute('aria-valuenow')) > 0,
    );
    await played;
    await p.page.getByRole('button', { name: 'Stop capture' }).click();
    const banner = p.page.getByRole('region', { name: 'Transcription job' });
    await banner.getByText('Transcription complete').waitFor(LONG);
    await p.page.getByRole('button', { name: 'Start capture' }).waitFor();

    assert.ok(existsSync(join(p.host.home, '.config/Tallowmere/history.db')), 'no history.db');
    const [stored] = await previews(p);
    assert.equal(stored.session.mode, 'capture');
    assert.match(stored.preview, /forward/i);
    await p.screenshot('capture-cmdhost-completed');
    await p.close();
    p = null;
  } finally {
    await p?.close({ check: false });
    if (previous === undefined) delete process.env.PULSE_SERVER;
    else process.env.PULSE_SERVER = previous;
    await pulse.close();
  }
});
