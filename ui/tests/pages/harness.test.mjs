// The harness itself: the fake shell's window, dialog, updater, drag-and-drop and process parts through
// the page runtime, and the forwarding of invoke to a command host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { cmdhostAvailable, fixture, pageHarness, unlessOurs, value } from '../harness/index.mjs';

const harness = pageHarness();

test('window operations, focus and drag-and-drop through the runtime', async () => {
  const p = await harness.probe('empty');
  await p.page.evaluate(async () => {
    const { currentWindow } = window.__probe.runtime;
    window.__seen = [];
    await currentWindow.onFocusChanged((focused) => window.__seen.push(['focus', focused]));
    await currentWindow.onDragDrop((event) => window.__seen.push(['drop', event.type, event.paths]));
    await currentWindow.setSize(360, 560);
    await currentWindow.setAlwaysOnTop(false);
    await currentWindow.startDragging();
    await currentWindow.hide();
  });
  await p.focus(false);
  await p.dragDrop({ type: 'drop', paths: ['/home/user/a.wav'], position: { x: 10, y: 20 } });
  assert.deepEqual(await p.page.evaluate(() => window.__seen), [
    ['focus', false],
    ['drop', 'drop', ['/home/user/a.wav']],
  ]);
  assert.deepEqual(await p.windowCalls(), [
    { op: 'setSize', args: [360, 560] },
    { op: 'setAlwaysOnTop', args: [false] },
    { op: 'startDragging', args: [] },
    { op: 'hide', args: [] },
  ]);
  await p.close();
});

test('dialogs answer from their queues; the updater follows its script; restart is recorded', async () => {
  const p = await harness.probe('empty', {
    dialogs: { open: ['/home/user/talk.mp4'], message: [true] },
    updater: {
      version: '0.2.0',
      notes: 'Fixes',
      events: [{ event: 'Started', data: { contentLength: 10 } }, { event: 'Progress', data: { chunkLength: 10 } }, { event: 'Finished' }],
    },
  });
  const result = await p.page.evaluate(async () => {
    const { dialog, checkForUpdate, relaunch } = window.__probe.runtime;
    const opened = await dialog.open({ multiple: false });
    const again = await dialog.open();
    const confirmed = await dialog.message('Delete this session?', { kind: 'warning' });
    const saved = await dialog.save({ defaultPath: 'notes.md' });
    const update = await checkForUpdate();
    const events = [];
    await update.downloadAndInstall((e) => events.push(e.event));
    await relaunch();
    return { opened, again, confirmed, saved, version: update.version, events };
  });
  assert.deepEqual(result, {
    opened: '/home/user/talk.mp4',
    again: null,
    confirmed: true,
    saved: null,
    version: '0.2.0',
    events: ['Started', 'Progress', 'Finished'],
  });
  assert.deepEqual((await p.dialogCalls()).map((c) => c.kind), ['open', 'open', 'message', 'save']);
  assert.deepEqual(await p.updaterCalls(), [{ op: 'check' }, { op: 'downloadAndInstall' }]);
  assert.deepEqual(await p.processCalls(), [{ op: 'relaunch' }]);
  await p.close();
});

test('invoke rejects with the plain text, also when the bridge rejects with an Error', async () => {
  const p = await harness.probe('empty', { commands: { broken: { error: 'failed to load model' } } });
  const texts = await p.page.evaluate(async () => {
    const { invoke } = window.__probe.runtime;
    const original = window.__TALLOWMERE__.invoke;
    const first = await invoke('broken').catch((e) => e);
    window.__TALLOWMERE__.invoke = () => Promise.reject(new Error('bridge refused'));
    const second = await invoke('anything').catch((e) => e);
    window.__TALLOWMERE__.invoke = original;
    return [first, second];
  });
  assert.deepEqual(texts, ['failed to load model', 'bridge refused']);
  await p.close();
});

test('command-host mode forwards unanswered commands and delivers its events', async () => {
  const host = fileURLToPath(new URL('../harness/fake-cmdhost.mjs', import.meta.url));
  const p = await harness.probe('empty', { cmdhost: host, commands: { get_settings: value({ theme: 'dark' }) } });
  const result = await p.page.evaluate(async () => {
    const { invoke, listen } = window.__probe.runtime;
    const seen = [];
    await listen('model-download-progress', (e) => seen.push(e.payload));
    const echoed = await invoke('echo', { view: 'history' });
    const table = await invoke('get_settings');
    const failure = await invoke('nope').catch((e) => e);
    await invoke('emit', { event: 'model-download-progress', payload: { done: true } });
    for (let i = 0; i < 50 && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    return { echoed, table, failure, seen };
  });
  assert.deepEqual(result, {
    echoed: { view: 'history' },
    table: { theme: 'dark' },
    failure: 'unknown command: nope',
    seen: [{ done: true }],
  });
  await p.close();
});

test('the real command host answers get_settings with the defaults in a fresh home', {
  skip: unlessOurs(!cmdhostAvailable && 'tallowmere-cmdhost is not built'),
}, async () => {
  const p = await harness.probe('empty', { cmdhost: true });
  const settings = await p.page.evaluate(() => window.__probe.runtime.invoke('get_settings'));
  assert.deepEqual(settings, fixture('settings-defaults'));
  await p.close();
});

test('a policy violation, a console error and an unanswered command are reported', async () => {
  const p = await harness.probe('empty');
  await p.page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.__inline = true';
    document.head.append(script);
    console.error('something broke');
    window.__probe.runtime.invoke('get_settings').catch(() => {});
  });
  // Reports travel through a binding and come in any order, the browser's own console line about the blocked
  // script among them: wait for each of the three (frames, not time).
  const expected = [
    (text) => text.startsWith('policy violation: script-src'),
    (text) => text.startsWith('console error: something broke'),
    (text) => text === 'command without an answer: get_settings',
  ];
  const allReported = () => expected.every((matches) => p.problems.some(matches));
  for (let i = 0; i < 200 && !allReported(); i++) await p.page.evaluate(() => new Promise(requestAnimationFrame));
  await p.close({ check: false });
  const report = p.problems.join('\n');
  for (const matches of expected) assert.ok(p.problems.some(matches), report);
});
