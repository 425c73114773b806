// The History tab's list: filters, the debounced search, snippets, selection, delete, summaries and the narrow layout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, fail, pageHarness, value } from '../harness/index.mjs';
import { detailOf, filterTab, hit, openHistory, pane, pauseTime, preview, rowTexts, rows, search, segment, session, summary } from './history-window.mjs';

const harness = pageHarness();
const T0 = Date.parse('2026-12-19T09:00:00.000Z');

const dictation = session({ mode: 'dictation', sources: ['mic'], durationMs: 4200, createdAt: '2026-03-05T14:07:00' });
const capture = session({ createdAt: '2026-03-05T15:07:00+02:00' });
const imported = session({ mode: 'file_import', sources: ['file'], durationMs: null, sourcePath: '/nowhere/a.wav' });
const previews = [preview(dictation, 'Take a note.'), preview(capture, 'We met.'), preview(imported, '', 0)];

test('two words within 300 ms send one search; spaces alone send none and show the list', async () => {
  const seg = segment(capture, 0, { text: 'a b c' });
  const p = await openHistory(harness, {
    clock: { time: T0 },
    commands: { get_session_previews: value(previews), search_segments: value([hit(capture, seg, '<mark>a</mark> <mark>b</mark> c')]) },
  });
  await p.clock.pauseAt(await pauseTime(p, T0));
  await rows(p).first().waitFor();
  await search(p).fill('a');
  await p.clock.runFor(200);
  await search(p).pressSequentially(' b');
  await p.clock.runFor(299);
  assert.equal((await p.calls('search_segments')).length, 0, 'nothing before 300 ms of quiet');
  await p.clock.runFor(1);
  const [call] = await p.waitForCalls('search_segments');
  assert.deepEqual(call.args, { query: 'a b', limit: 50 });
  await p.page.locator('.history-rows mark').first().waitFor();
  assert.deepEqual(await p.page.locator('.history-rows mark').allInnerTexts(), ['a', 'b']);
  await p.clock.runFor(2000);
  assert.equal((await p.calls('search_segments')).length, 1);

  await search(p).fill('   ');
  await p.clock.runFor(2000);
  assert.equal((await p.calls('search_segments')).length, 1, 'spaces never search');
  assert.deepEqual(await rowTexts(p), ['Take a note.', 'We met.', 'No transcript text']);
  await p.close();
});

test('a snippet is text with marks only; the filter leaves hits alone; a late answer of an old query is dropped', async () => {
  const seg = segment(dictation, 0);
  const snippet = '<mark>alpha</mark> then <img src=x onerror="window.__pwned=1"> and <b>bold</b> <mark>beta</mark>';
  const p = await openHistory(harness, {
    commands: { get_session_previews: value(previews), search_segments: [deferred(), value([hit(dictation, seg, snippet)])] },
  });
  await search(p).fill('old');
  await p.waitForCalls('search_segments');
  await p.page.getByText('Searching...').waitFor();
  await search(p).fill('alpha beta');
  await p.waitForCalls('search_segments', 2);
  await p.page.locator('.history-rows mark').first().waitFor();
  await p.settle('search_segments', value([hit(capture, segment(capture, 1), 'stale <mark>old</mark>')]));
  const row = rows(p).first();
  assert.equal(await rows(p).count(), 1);
  assert.deepEqual(await row.locator('mark').allInnerTexts(), ['alpha', 'beta']);
  assert.equal(
    await row.locator('.history-row-text').innerText(),
    'alpha then <img src=x onerror="window.__pwned=1"> and <b>bold</b> beta',
  );
  assert.equal(await p.page.locator('.history-rows img, .history-rows b').count(), 0);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  // Only dictations pass "Capture"; the hit of a dictation stays.
  await filterTab(p, 'Capture').click();
  assert.equal(await rows(p).count(), 1);
  await search(p).fill('');
  await p.page.getByText('We met.').waitFor();
  assert.deepEqual(await rowTexts(p), ['We met.']);
  await p.close();
});

test('filters, rows, the empty list and a failed list read', async () => {
  let p = await openHistory(harness, { commands: { get_session_previews: value(previews) } });
  await rows(p).first().waitFor();
  const metas = await rows(p).locator('.history-row-meta').allInnerTexts();
  assert.deepEqual(
    metas.map((m) => m.replace(/\s+/g, ' ')),
    ['Dictation Mar 5, 02:07 PM 0:04', 'Capture Mar 5, 01:07 PM 12:34', `Import Dec 18, 02:03 PM`],
  );
  for (const [label, expected] of [
    ['Dictation', ['Take a note.']],
    ['Import', ['No transcript text']],
    ['All', ['Take a note.', 'We met.', 'No transcript text']],
  ]) {
    await filterTab(p, label).click();
    assert.equal(await filterTab(p, label).getAttribute('aria-selected'), 'true');
    assert.deepEqual(await rowTexts(p), expected, label);
  }
  await p.close();

  p = await openHistory(harness, { commands: { get_session_previews: value([preview(dictation)]) } });
  await rows(p).first().waitFor();
  await filterTab(p, 'Capture').click();
  await p.page.getByText('No history yet').waitFor();
  await p.close();

  p = await openHistory(harness, { commands: { get_session_previews: fail('database is locked') } });
  await p.page.getByRole('alert').getByText('database is locked').waitFor();
  await p.page.getByText('No history yet').waitFor();
  await p.close();
});

test('selection loads the detail; a late detail of another session is dropped; a vanished session shows the placeholder', async () => {
  const segs = [segment(capture, 0, { text: 'We met.' })];
  const p = await openHistory(harness, {
    commands: {
      get_session_previews: value(previews),
      get_session_detail: deferred(),
      search_segments: value([hit(capture, segs[0], '<mark>met</mark>')]),
    },
  });
  await rows(p).nth(0).click();
  await pane(p).getByText('Loading...').waitFor();
  await rows(p).nth(1).click();
  await p.waitForCalls('get_session_detail', 2);
  assert.deepEqual((await p.calls('get_session_detail')).map((c) => c.args.id), [dictation.id, capture.id]);
  await p.settle('get_session_detail', value(detailOf(capture, segs)), 'newest');
  await pane(p).getByText('We met.').waitFor();
  await p.settle('get_session_detail', value(detailOf(dictation, [segment(dictation, 0, { text: 'Too late.' })])));
  assert.equal(await pane(p).getByText('Too late.').count(), 0);
  assert.equal(await rows(p).nth(1).getAttribute('class'), 'history-row selected');

  // The hit of a session deleted meanwhile: its detail comes back null.
  await p.setAnswer('get_session_detail', value(null));
  await rows(p).nth(0).click(); // another session, which is gone
  await pane(p).getByText('Select a session to view the transcript').waitFor();
  await p.close();
});

test('delete: cancelled, confirmed, failed', async () => {
  const segs = [segment(capture, 0, { text: 'We met.' })];
  const p = await openHistory(harness, {
    commands: {
      get_session_previews: value(previews),
      get_session_detail: value(detailOf(capture, segs)),
      search_segments: value([hit(capture, segs[0], '<mark>met</mark>')]),
      delete_session: value(null),
    },
    dialogs: { message: [false, true] },
  });
  await search(p).fill('met');
  await rows(p).first().locator('mark').waitFor();
  await rows(p).first().click();
  const del = pane(p).getByRole('button', { name: 'Delete' });
  await del.click();
  await p.page.waitForFunction(() => window.__fakeShell.state.dialogCalls.length === 1);
  const [ask] = await p.dialogCalls();
  assert.equal(ask.text, 'Delete this transcript? This cannot be undone.');
  assert.deepEqual([ask.options.title, ask.options.kind], ['Delete Transcript', 'warning']);
  await del.click();
  await pane(p).getByText('Select a session to view the transcript').waitFor();
  assert.deepEqual((await p.calls('delete_session')).map((c) => c.args), [{ id: capture.id }], 'one delete, after OK');
  // The hit stays; pressing it finds the session gone.
  assert.equal(await rows(p).count(), 1);
  await p.setAnswer('get_session_detail', value(null));
  await rows(p).first().click();
  await pane(p).getByText('Select a session to view the transcript').waitFor();
  await search(p).fill('');
  await rows(p).first().waitFor();
  assert.deepEqual(await rowTexts(p), ['Take a note.', 'No transcript text']);

  await p.setAnswer('get_session_detail', value(detailOf(dictation, [segment(dictation, 0)])));
  await p.setAnswer('delete_session', fail('failed to delete session: database is locked'));
  await p.queueDialog('message', true);
  await rows(p).first().click();
  await pane(p).getByRole('button', { name: 'Delete' }).click();
  await p.page.getByRole('alert').getByText('failed to delete session: database is locked').waitFor();
  await p.waitForCalls('get_session_previews', 2);
  await p.close();
});

test('summary events merge into the detail; a request shows running and falls back on failure or silence', async () => {
  const segs = [segment(capture, 0, { text: 'We met.' })];
  const withStatus = { ...capture, summaryStatus: 'failed' };
  const p = await openHistory(harness, {
    clock: { time: T0 },
    commands: {
      get_session_previews: value([preview(withStatus, 'We met.')]),
      get_session_detail: value(detailOf(withStatus, segs)),
      regenerate_session_summary: [fail('summary already running'), value(null)],
    },
  });
  await p.clock.pauseAt(await pauseTime(p, T0));
  await rows(p).first().click();
  const regenerate = pane(p).getByRole('button', { name: /Regenerate|Generating…/ });
  await pane(p).getByText('Couldn’t generate a summary. Try Regenerate.').waitFor();

  await regenerate.click(); // refused: the old status comes back
  await p.waitForCalls('regenerate_session_summary');
  await pane(p).getByText('Couldn’t generate a summary. Try Regenerate.').waitFor();
  assert.equal(await regenerate.isEnabled(), true);

  await regenerate.click(); // accepted, but no event follows
  await pane(p).getByText('Generating summary on-device…').waitFor();
  assert.equal(await regenerate.innerText(), 'Generating…');
  assert.equal(await regenerate.isEnabled(), false);
  await p.clock.runFor(9_999);
  assert.equal(await regenerate.isEnabled(), false);
  await p.clock.runFor(1);
  await pane(p).getByText('Couldn’t generate a summary. Try Regenerate.').waitFor();
  assert.equal(await regenerate.isEnabled(), true);

  await regenerate.click(); // accepted and confirmed: the event keeps it running
  await p.emit('session-summary', { sessionId: withStatus.id, status: 'running' });
  await p.clock.runFor(60_000);
  assert.equal(await regenerate.isEnabled(), false);
  await p.emit('session-summary', { sessionId: 'session-other', status: 'done', title: 'Other', summary });
  await p.emit('session-summary', { sessionId: withStatus.id, status: 'done', title: 'Release planning', summary });
  await pane(p).getByRole('heading', { name: 'Release planning' }).waitFor();
  await pane(p).getByText(summary.summary).waitFor();
  assert.equal(await regenerate.innerText(), 'Regenerate');
  assert.equal(await pane(p).getByText('Other').count(), 0);
  // A "running" event without a title: only the detail changes.
  await p.emit('session-summary', { sessionId: withStatus.id, status: 'running' });
  await pane(p).getByText('Generating summary on-device…').waitFor();
  await pane(p).getByRole('heading', { name: 'Release planning' }).waitFor();
  await p.close();
});

test('the narrow layout: at 700 px one column, at 701 px two', async () => {
  const segs = [segment(capture, 0, { text: 'We met.' })];
  const commands = { get_session_previews: value(previews), get_session_detail: value(detailOf(capture, segs)) };
  const back = (p) => p.page.getByRole('button', { name: '← Back' });
  const list = (p) => p.page.getByRole('tablist', { name: 'Filter by type' });

  let p = await openHistory(harness, { viewport: { width: 701, height: 600 }, commands });
  await pane(p).getByText('Select a session to view the transcript').waitFor();
  await rows(p).nth(1).click();
  await pane(p).getByText('We met.').waitFor();
  assert.equal(await list(p).isVisible(), true);
  assert.equal(await back(p).isVisible(), false);
  await p.close();

  p = await openHistory(harness, { viewport: { width: 700, height: 600 }, commands });
  await rows(p).first().waitFor();
  assert.equal(await pane(p).isVisible(), false);
  await rows(p).nth(1).click();
  await pane(p).getByText('We met.').waitFor();
  assert.equal(await list(p).isVisible(), false);
  await back(p).click();
  await rows(p).first().waitFor();
  assert.equal(await pane(p).isVisible(), false);
  await p.close();
});
