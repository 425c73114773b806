// The Import file tab: the drop zone, the picker and what an import reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, fail, fixture, pageHarness, value } from '../harness/index.mjs';
import { SCREEN, quietCommands } from './capture-window.mjs';

const harness = pageHarness();
const open = (options = {}) =>
  harness.open('capture.html', { viewport: SCREEN, query: '?view=import', ...options, commands: quietCommands(options.commands) });
const heading = (p) => p.page.getByRole('region', { name: 'Import media file' }).getByRole('heading');
const at = { x: 100, y: 100 };

test('dragging shows the drop state; dropping three files imports the first only', async () => {
  const p = await open({ commands: { import_media_file_path: value('job-1') } });
  assert.equal(await heading(p).innerText(), 'Drop a media file here');
  await p.dragDrop({ type: 'enter', paths: ['/home/u/a.wav'], position: at });
  await p.page.getByRole('heading', { name: 'Drop to transcribe' }).waitFor();
  await p.dragDrop({ type: 'leave', paths: [], position: at });
  await p.page.getByRole('heading', { name: 'Drop a media file here' }).waitFor();
  await p.dragDrop({ type: 'over', paths: ['/home/u/a.wav'], position: at });
  await p.page.getByRole('heading', { name: 'Drop to transcribe' }).waitFor();
  await p.dragDrop({ type: 'drop', paths: ['/home/u/a.wav', '/home/u/b.mp3', '/home/u/c.mov'], position: at });
  await p.page.getByRole('heading', { name: 'Drop a media file here' }).waitFor();
  const calls = await p.waitForCalls('import_media_file_path');
  assert.deepEqual(calls.map((c) => c.args), [{ path: '/home/u/a.wav' }]);
  // A drop without paths does nothing.
  await p.dragDrop({ type: 'drop', paths: [], position: at });
  await p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
  assert.equal((await p.calls('import_media_file_path')).length, 1);
  await p.close();
});

test('Browse files: the Media filter, importing state, cancel leaves the panel unchanged', async () => {
  const p = await open({ commands: { import_media_file_path: deferred() } });
  const browse = p.page.getByRole('button', { name: 'Browse files' });
  await browse.click();
  await p.page.waitForFunction(() => window.__fakeShell.state.dialogCalls.length === 1);
  assert.deepEqual((await p.dialogCalls())[0].options, {
    multiple: false,
    filters: [{ name: 'Media', extensions: ['wav', 'mp3', 'm4a', 'aac', 'flac', 'aiff', 'mp4', 'mov'] }],
  });
  assert.equal((await p.calls('import_media_file_path')).length, 0, 'a cancelled picker imports nothing');
  assert.equal(await browse.isEnabled(), true);

  await p.queueDialog('open', '/home/u/Talk.m4a');
  await browse.click();
  await p.page.getByRole('button', { name: 'Importing…' }).waitFor();
  assert.equal(await p.page.getByRole('button', { name: 'Importing…' }).isDisabled(), true);
  assert.deepEqual((await p.calls('import_media_file_path'))[0].args, { path: '/home/u/Talk.m4a' });
  await p.settle('import_media_file_path', fail('Importing this file type requires ffmpeg to be installed'));
  await p.page.getByText('Importing this file type requires ffmpeg to be installed').waitFor();
  await browse.waitFor();

  // The next import clears the error.
  await p.setAnswer('import_media_file_path', value('job-2'));
  await p.dragDrop({ type: 'drop', paths: ['/home/u/talk.webm'], position: at });
  await p.page.getByText('Importing this file type requires ffmpeg to be installed').waitFor({ state: 'detached' });
  await p.close();
});

test('no model: Browse is disabled but a drop still reaches the native side', async () => {
  const p = await open({
    commands: { get_app_status: value({ ...fixture('app-status'), modelLoaded: false }), import_media_file_path: value('job-3') },
  });
  await p.page.getByText('A Whisper model is required.', { exact: false }).waitFor();
  assert.equal(await p.page.getByRole('button', { name: 'Browse files' }).isDisabled(), true);
  await p.dragDrop({ type: 'drop', paths: ['/home/u/memo.wav'], position: at });
  await p.waitForCalls('import_media_file_path');
  await p.close();
});

test('drops count only while the Import tab is shown', async () => {
  const p = await open({ commands: { import_media_file_path: value('job-4') } });
  await p.page.getByRole('button', { name: 'Browse files' }).waitFor();
  await p.page.getByRole('tablist', { name: 'Capture window mode' }).getByRole('tab', { name: 'Capture' }).click();
  await p.page.getByRole('button', { name: 'Start capture' }).waitFor();
  await p.dragDrop({ type: 'drop', paths: ['/home/u/memo.wav'], position: at });
  await p.page.getByRole('tablist', { name: 'Capture window mode' }).getByRole('tab', { name: 'Import file' }).click();
  await p.page.getByRole('button', { name: 'Browse files' }).waitFor();
  assert.equal((await p.calls('import_media_file_path')).length, 0);
  assert.equal(await p.page.evaluate(() => window.__fakeShell.state.dragDropHandlers.size), 1);
  await p.close();
});
