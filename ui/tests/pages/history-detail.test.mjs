// The session detail: header, badges, plain text or timeline, Copy, the export menu, the player and the summary panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, fail, pageHarness, value } from '../harness/index.mjs';
import { detailOf, openHistory, pane, pauseTime, preview, rows, segment, serveAssetsAsWav, session, summary } from './history-window.mjs';

const harness = pageHarness();
const T0 = Date.parse('2026-12-19T09:00:00.000Z');

/** Opens the tab with one stored session and shows its detail. */
async function showDetail(s, segments, options = {}) {
  const p = await openHistory(harness, {
    ...options,
    commands: {
      get_session_previews: value([preview(s)]),
      get_session_detail: value(detailOf(s, segments)),
      ...options.commands,
    },
  });
  if (options.clock) await p.clock.pauseAt(await pauseTime(p, T0));
  await rows(p).first().click();
  await pane(p).locator('.session-detail').waitFor();
  return p;
}

const badges = (p) => pane(p).locator('.timeline-row .history-badge').allInnerTexts();
const chips = (p) => pane(p).locator('.time-chip').allInnerTexts();
const timestamps = (p) => pane(p).getByRole('checkbox', { name: 'Timestamps' });

test('badges only with two sources; speaker labels; time chips; dictations as plain text', async () => {
  const two = session({ title: 'Weekly sync' });
  let p = await showDetail(two, [
    segment(two, 0, { source: 'mic', startMs: 61_999, text: 'Hello.' }),
    segment(two, 1, { source: 'system', startMs: 3_600_000, text: 'Hi there.' }),
    segment(two, 2, { source: 'system', startMs: 3_601_000, text: 'Me too.', speakerLabel: 'Dana' }),
    segment(two, 3, { source: 'mic', startMs: 3_602_000, text: '   ' }),
  ]);
  await pane(p).getByRole('heading', { name: 'Weekly sync' }).waitFor();
  assert.deepEqual(await badges(p), ['You', 'Others', 'Dana']);
  assert.deepEqual(await chips(p), ['1:01', '60:00', '60:01']);
  assert.equal(await pane(p).locator('.session-meta').innerText().then((t) => t.replace(/\s+/g, ' ')), 'Capture Dec 18, 02:03 PM 12:34');
  await timestamps(p).uncheck();
  assert.equal(await pane(p).locator('.session-text').innerText(), 'Hello.\nHi there.\nMe too.');
  assert.equal(await pane(p).locator('.timeline-row').count(), 0);
  await p.close();

  const one = session({ sources: ['mic'] });
  p = await showDetail(one, [segment(one, 0, { text: 'Alone.' }), segment(one, 1, { text: 'Still alone.' })]);
  await pane(p).getByText('Still alone.').waitFor();
  assert.deepEqual(await badges(p), []);
  assert.deepEqual(await chips(p), ['0:00', '0:04']);
  await p.close();

  const dictation = session({ mode: 'dictation', sources: ['mic', 'system'], summaryStatus: 'done', summary });
  p = await showDetail(dictation, [segment(dictation, 0, { text: 'Buy milk.' }), segment(dictation, 1, { text: 'And eggs.' })]);
  assert.equal(await pane(p).locator('.session-text').innerText(), 'Buy milk.\nAnd eggs.');
  assert.equal(await timestamps(p).count(), 0);
  assert.equal(await pane(p).locator('.timeline-row, .summary-panel').count(), 0, 'no timeline and no summary for a dictation');
  await p.close();
});

test('all-blank segments: "No transcript text", Copy disabled, no Timestamps box, the summary still shown', async () => {
  const s = session({ summaryStatus: 'unavailable' });
  const p = await showDetail(s, [segment(s, 0, { text: '  ' }), segment(s, 1, { text: '\n' })]);
  await pane(p).getByText('No transcript text').waitFor();
  assert.equal(await pane(p).getByRole('button', { name: 'Copy' }).isDisabled(), true);
  assert.equal(await timestamps(p).count(), 0);
  await pane(p).getByText('On-device summaries need Apple Intelligence (macOS 26).', { exact: false }).waitFor();
  await p.close();
});

test('Copy: "Copied!" after a write that worked, "Couldn\'t copy" after a refused one, each for 1.5 s from the first press', async () => {
  const s = session();
  const segs = [segment(s, 0, { text: ' First line. ' }), segment(s, 1, { text: '' }), segment(s, 2, { text: 'Second line.' })];
  let p = await showDetail(s, segs, { clock: { time: T0 } });
  const copy = pane(p).locator('.copy-button');
  await copy.click();
  await pane(p).getByRole('button', { name: 'Copied!' }).waitFor();
  assert.deepEqual(await p.clipboardWrites(), [{ via: 'web', text: 'First line. \nSecond line.' }]);
  await p.clock.runFor(1000);
  await copy.click();
  await p.clock.runFor(499);
  assert.equal(await copy.innerText(), 'Copied!');
  await p.clock.runFor(2);
  await pane(p).getByRole('button', { name: 'Copy', exact: true }).waitFor();
  await p.close();

  // Both the web view and the native clipboard refuse.
  p = await showDetail(s, segs, { clock: { time: T0 }, webClipboard: 'refuse' });
  await p.page.evaluate(() => {
    window.__TALLOWMERE__.clipboard.writeText = () => Promise.reject('clipboard unavailable');
  });
  await pane(p).locator('.copy-button').click();
  await pane(p).getByRole('button', { name: "Couldn't copy" }).waitFor();
  assert.deepEqual(await p.clipboardWrites(), [], 'nothing reached the clipboard');
  await p.clock.runFor(1501);
  await pane(p).getByRole('button', { name: 'Copy', exact: true }).waitFor();
  await p.close();
});

test('a search hit is marked in the timeline and scrolled to; with timestamps off nothing is marked', async () => {
  const s = session();
  const segs = Array.from({ length: 60 }, (_, i) => segment(s, i, { text: `Line number ${i}.` }));
  const p = await openHistory(harness, {
    commands: {
      get_session_previews: value([preview(s)]),
      get_session_detail: value(detailOf(s, segs)),
      search_segments: value([{ segment: segs[45], session: s, snippet: 'Line <mark>number</mark> 45.' }]),
    },
  });
  await p.page.getByRole('searchbox', { name: 'Search transcripts' }).fill('number');
  await rows(p).locator('mark').waitFor();
  await rows(p).first().click();
  const target = pane(p).locator(`#history-segment-${segs[45].id}`);
  await target.waitFor();
  assert.match(await target.getAttribute('class'), /highlighted/);
  await p.page.waitForFunction((id) => {
    const row = document.getElementById(id).getBoundingClientRect();
    const body = document.querySelector('.session-body').getBoundingClientRect();
    return row.top >= body.top && row.bottom <= body.bottom;
  }, `history-segment-${segs[45].id}`);
  assert.equal(await pane(p).locator('.timeline-row.highlighted').count(), 1);
  await timestamps(p).uncheck();
  assert.equal(await pane(p).locator('.highlighted').count(), 0);
  await p.close();
});

test('export menu: formats, Escape and an outside press close it; saved, cancelled and failed exports', async () => {
  const s = session();
  const p = await showDetail(s, [segment(s, 0)], {
    commands: { export_session_to_path: [value(null), deferred(), fail('failed to write export: Permission denied')] },
    dialogs: { save: ['/tmp/out.md', null, '/tmp/out.html', '/root/out.txt'] },
  });
  const button = pane(p).getByRole('button', { name: 'Export' });
  const menu = p.page.getByRole('menu', { name: 'Export format' });
  await button.click();
  assert.equal(await button.getAttribute('aria-expanded'), 'true');
  assert.deepEqual(await menu.getByRole('menuitem').allInnerTexts(), ['Text', 'Markdown', 'JSON', 'HTML']);
  await p.page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  await button.click();
  await pane(p).locator('.session-text, .timeline-text').first().click();
  await menu.waitFor({ state: 'detached' });

  await button.click();
  await menu.getByRole('menuitem', { name: 'Markdown' }).click();
  await p.page.getByRole('status').getByText('Transcript exported.').waitFor();
  assert.deepEqual((await p.calls('export_session_to_path'))[0].args, { id: s.id, format: 'markdown', path: '/tmp/out.md' });
  const [save] = await p.dialogCalls();
  assert.deepEqual(save.options, { defaultPath: 'tallowmere-transcript.md', filters: [{ name: 'MD', extensions: ['md'] }] });

  await button.click();
  await menu.getByRole('menuitem', { name: 'Text' }).click(); // cancelled: the notice is cleared, nothing shown
  await p.page.waitForFunction(() => window.__fakeShell.state.dialogCalls.length === 2);
  await p.page.getByRole('status').waitFor({ state: 'detached' });
  assert.equal((await p.calls('export_session_to_path')).length, 1);

  await button.click();
  await menu.getByRole('menuitem', { name: 'HTML' }).click();
  await pane(p).getByRole('button', { name: 'Saving...' }).waitFor();
  assert.equal(await pane(p).getByRole('button', { name: 'Saving...' }).isDisabled(), true);
  await p.settle('export_session_to_path', value(null));
  await p.page.getByText('Transcript exported.').waitFor();

  await pane(p).getByRole('button', { name: 'Export' }).click();
  await menu.getByRole('menuitem', { name: 'JSON' }).click();
  await p.page.getByRole('alert').getByText('failed to write export: Permission denied').waitFor();
  await p.close();
});

test('an imported file that exists gets a player; play-from-here moves the position; a missing file gets none', async () => {
  const s = session({ mode: 'file_import', sources: ['file'], sourcePath: '/home/user/Recordings/talk one.wav' });
  const segs = [segment(s, 0, { source: 'file', startMs: 0, text: 'Start.' }), segment(s, 1, { source: 'file', startMs: 1500, text: 'Later.' })];
  let p = await showDetail(s, segs, { commands: { media_file_exists: deferred() } });
  const [call] = await p.waitForCalls('media_file_exists');
  assert.deepEqual(call.args, { path: '/home/user/Recordings/talk one.wav' });
  assert.deepEqual(await chips(p), ['0:00', '0:01'], 'plain chips until the file is found');
  // The browser cannot read the shell's asset scheme: hand the page a blob of a real 3 s WAV instead, and keep
  // the address the page asked for.
  await serveAssetsAsWav(p);
  await p.settle('media_file_exists', value(true));
  const player = pane(p).locator('audio.session-player');
  await player.waitFor();
  assert.equal(await player.getAttribute('preload'), 'metadata');
  assert.deepEqual(await p.page.evaluate(() => window.__assetAsked), ['/home/user/Recordings/talk one.wav']);
  await p.page.waitForFunction(() => document.querySelector('audio.session-player').readyState >= 1);
  const later = pane(p).getByRole('button', { name: /0:01/ });
  assert.equal(await later.getAttribute('title'), 'Play from here');
  await later.click();
  await p.page.waitForFunction(() => {
    const audio = document.querySelector('audio.session-player');
    return !audio.paused && audio.currentTime >= 1.5;
  });
  await p.close();

  p = await showDetail(s, segs, { commands: { media_file_exists: value(false) } });
  await p.waitForCalls('media_file_exists');
  await pane(p).getByText('Later.').waitFor();
  assert.equal(await pane(p).locator('audio').count(), 0);
  assert.equal(await pane(p).locator('button.time-chip').count(), 0);
  await p.close();
});

test('summary panel: each state and what a summary holds', async () => {
  const cases = [
    [{ summaryStatus: null, summary: null }, [], null],
    [{ summaryStatus: 'pending', summary: null }, ['Generating summary on-device…'], 'Generating…'],
    [{ summaryStatus: 'running', summary }, ['Generating summary on-device…', summary.summary], 'Generating…'],
    [{ summaryStatus: 'failed', summary }, ['Couldn’t generate a summary. Try Regenerate.', summary.summary], 'Regenerate'],
    [
      { summaryStatus: 'unavailable', summary: null },
      ['On-device summaries need Apple Intelligence (macOS 26). Enable it in System Settings, then Regenerate.'],
      'Regenerate',
    ],
    [{ summaryStatus: null, summary: { ...summary, topics: [], decisions: [], actionItems: [] } }, [summary.summary], 'Regenerate'],
  ];
  for (const [fields, texts, button] of cases) {
    const s = session(fields);
    const p = await showDetail(s, [segment(s, 0)]);
    const panel = pane(p).locator('.summary-panel');
    const label = JSON.stringify(fields.summaryStatus);
    if (button === null) {
      assert.equal(await panel.count(), 0, 'no panel without status and summary');
      await p.close();
      continue;
    }
    assert.equal(await panel.getByRole('heading', { name: 'Summary' }).count(), 1);
    const regenerate = panel.getByRole('button');
    assert.equal(await regenerate.innerText(), button, label);
    assert.equal(await regenerate.isDisabled(), button === 'Generating…', label);
    for (const text of texts) await panel.getByText(text, { exact: true }).waitFor();
    if (fields.summary) {
      await panel.getByText('AI-generated from the transcript — details such as numbers and names may be inaccurate.').waitFor();
      const sections = await panel.locator('.summary-section h4').allInnerTexts();
      assert.deepEqual(sections, fields.summary.topics.length ? ['Topics', 'Decisions', 'Action items'] : [], label);
    }
    await p.close();
  }

  const s = session({ summaryStatus: 'done', summary });
  const p = await showDetail(s, [segment(s, 0)], { commands: { regenerate_session_summary: value(null) } });
  const panel = pane(p).locator('.summary-panel');
  assert.deepEqual(await panel.locator('li').allInnerTexts(), [
    'Release date — Friday, after the last review.',
    'Ship on Friday',
    'YouWrite the release notes',
    'Check the installer',
  ]);
  assert.equal(await panel.locator('.summary-owner').innerText(), 'You');
  await panel.getByRole('button', { name: 'Regenerate' }).click();
  const [call] = await p.waitForCalls('regenerate_session_summary');
  assert.deepEqual(call.args, { id: s.id });
  await p.close();
});
