// The History tab against the real command layer and a real history.db: search, select, the hit marked, export to
// a file and delete, end to end. Skips while tallowmere-cmdhost is not built.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { cmdhostAvailable, pageHarness, unlessOurs } from '../harness/index.mjs';
import { WIDE, pane, rowTexts, rows, search } from './history-window.mjs';

const harness = pageHarness();
const noHost = unlessOurs(!cmdhostAvailable && 'tallowmere-cmdhost is not built');
const noSqlite = unlessOurs(!existsSync('/usr/bin/sqlite3') && 'the sqlite3 program is not installed');

const SEED = `
INSERT INTO sessions (id, mode, engine, created_at, duration_ms, source_path, title, summary, summary_status) VALUES
  ('session-1734567890123456789', 'capture', 'apple_speech', '2026-12-18T14:03:07.412Z', 754000, NULL, 'Release planning', NULL, NULL),
  ('session-1734500000000000000', 'dictation', 'whisper', '2026-12-17T09:30:00.000Z', 4200, NULL, NULL, NULL, NULL);
INSERT INTO session_sources (session_id, source) VALUES
  ('session-1734567890123456789', 'mic'), ('session-1734567890123456789', 'system'),
  ('session-1734500000000000000', 'mic');
INSERT INTO segments (id, session_id, source, start_ms, end_ms, text, confidence, speaker_label) VALUES
  ('session-1734567890123456789-segment-0', 'session-1734567890123456789', 'mic', 0, 4200, 'Let''s settle the release date.', 0.9, NULL),
  ('session-1734567890123456789-segment-1', 'session-1734567890123456789', 'system', 4300, 9100, 'Friday works, after the last review.', NULL, NULL),
  ('session-1734500000000000000-segment-0', 'session-1734500000000000000', 'mic', 0, 4200, 'Remind me about the budget review.', NULL, NULL);
`;

/** Opens the History tab on the command host, fills its history.db through sqlite3, and reads the list again. */
async function openSeeded(sql, options = {}) {
  const p = await harness.open('capture.html', { cmdhost: true, viewport: WIDE, query: '?view=history', ...options });
  // The command host makes its history.db on the first read.
  assert.equal((await p.host.invoke('get_session_previews', {})).ok, true);
  const db = join(p.host.home, '.config/Tallowmere/history.db');
  assert.ok(existsSync(db), `no history.db at ${db}`);
  execFileSync('sqlite3', ['-bail', db], { input: sql });
  await p.page.reload();
  await p.page.getByRole('tablist', { name: 'Capture window mode' }).waitFor();
  return { p, db };
}

test('search, select, the hit marked, export to a file and delete, against a real history.db', { skip: noHost || noSqlite }, async () => {
  const { p, db } = await openSeeded(SEED);
  await rows(p).nth(1).waitFor();
  assert.deepEqual(await rowTexts(p), ["Let's settle the release date. Friday works, after the last review.", 'Remind me about the budget review.']);

  await search(p).fill('review');
  await p.page.locator('.history-rows mark').nth(1).waitFor();
  assert.equal(await rows(p).count(), 2, 'both sessions mention it');
  await search(p).fill('last review');
  await p.page.waitForFunction(() => document.querySelectorAll('.history-rows .history-row').length === 1);
  assert.deepEqual(await rows(p).first().locator('mark').allInnerTexts(), ['last', 'review']);
  await rows(p).first().click();
  const marked = pane(p).locator('.timeline-row.highlighted');
  await marked.waitFor();
  assert.equal(await marked.getAttribute('id'), 'history-segment-session-1734567890123456789-segment-1');
  assert.deepEqual(await pane(p).locator('.timeline-row .history-badge').allInnerTexts(), ['You', 'Others']);

  const target = join(p.host.home, 'Release notes.md');
  await p.queueDialog('save', target);
  await pane(p).getByRole('button', { name: 'Export' }).click();
  await p.page.getByRole('menuitem', { name: 'Markdown' }).click();
  await p.page.getByText('Transcript exported.').waitFor();
  const written = readFileSync(target, 'utf8');
  assert.match(written, /^# Capture - 2026-12-18 14:03:07 UTC\n/);
  assert.match(written, /\(0:00\): Let's settle the release date\.\n.*\(0:04\): Friday works, after the last review\./);

  await p.queueDialog('message', true);
  await pane(p).getByRole('button', { name: 'Delete' }).click();
  await pane(p).getByText('Select a session to view the transcript').waitFor();
  const gone = await p.host.invoke('get_session_detail', { id: 'session-1734567890123456789' });
  assert.deepEqual(gone, { ok: true, value: null });
  assert.equal(execFileSync('sqlite3', [db, 'SELECT COUNT(*) FROM segments;'], { encoding: 'utf8' }).trim(), '1');
  // The hit stays listed; pressing it finds the session gone and shows the placeholder again.
  await rows(p).first().click();
  await pane(p).getByText('Select a session to view the transcript').waitFor();
  await search(p).fill('');
  await p.page.waitForFunction(() => document.querySelectorAll('.history-rows .history-row').length === 1);
  assert.deepEqual(await rowTexts(p), ['Remind me about the budget review.']);
  await p.close();
});

// 10,000 sessions of three segments each; every 500th session mentions a zebra crossing.
const LIBRARY = `
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO sessions (id, mode, engine, created_at, duration_ms, source_path, title, summary, summary_status)
  SELECT printf('session-%d', 1700000000000000000 + i),
         CASE i % 3 WHEN 0 THEN 'dictation' WHEN 1 THEN 'capture' ELSE 'file_import' END, 'whisper',
         strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' minutes'), 60000 + i, NULL, NULL, NULL, NULL FROM n;
INSERT INTO session_sources (session_id, source) SELECT id, 'mic' FROM sessions;
WITH RECURSIVE k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < 2)
INSERT INTO segments (id, session_id, source, start_ms, end_ms, text, confidence, speaker_label)
  SELECT s.id || '-segment-' || k.j, s.id, 'mic', k.j * 5000, k.j * 5000 + 4500,
         CASE WHEN k.j = 1 AND s.rowid % 500 = 0 THEN 'We met at the zebra crossing near the station.'
              ELSE 'Meeting ' || s.rowid || ' part ' || k.j || ' about the quarterly budget and the release plan.' END,
         NULL, NULL
  FROM sessions s, k;
`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

test('figures with 10,000 sessions: History tab to list, last keystroke to hits', { skip: noHost || noSqlite }, async (t) => {
  const { p } = await openSeeded(LIBRARY, { query: '?view=capture' });
  const historyTab = p.page.locator('#capture-tab-history');
  const captureTab = p.page.locator('#capture-tab-capture');
  await historyTab.waitFor();

  const listTimes = [];
  for (let run = 0; run < 7; run++) {
    await captureTab.click();
    await p.page.getByRole('tablist', { name: 'Filter by type' }).waitFor({ state: 'detached' });
    await p.page.evaluate(() => {
      window.__t0 = performance.now();
      document.getElementById('capture-tab-history').click();
    });
    const handle = await p.page.waitForFunction(
      () => document.querySelectorAll('.history-rows .history-row').length === 100 && performance.now() - window.__t0,
      null,
      { polling: 'raf' },
    );
    listTimes.push(await handle.jsonValue());
  }

  const hitTimes = [];
  const query = 'zebra crossing';
  for (let run = 0; run < 7; run++) {
    await search(p).fill('');
    await p.page.waitForFunction(() => document.querySelectorAll('.history-rows .history-row').length === 100);
    await p.page.evaluate(() => {
      window.__lastKey = 0;
      document.querySelector('.history-search').addEventListener('input', () => (window.__lastKey = performance.now()));
    });
    await search(p).pressSequentially(query);
    const handle = await p.page.waitForFunction(
      (q) => {
        const done = window.__fakeShell.calls('search_segments').some((c) => c.args.query === q && c.settled === 'resolved');
        const shown = document.querySelectorAll('.history-rows .history-row').length === 20;
        return done && shown && performance.now() - window.__lastKey;
      },
      query,
      { polling: 'raf' },
    );
    hitTimes.push(await handle.jsonValue());
  }
  const figures = {
    listMs: { median: Math.round(median(listTimes)), max: Math.round(Math.max(...listTimes)) },
    hitsMs: { median: Math.round(median(hitTimes)), max: Math.round(Math.max(...hitTimes)) },
  };
  t.diagnostic(`10,000 sessions: History tab to 100 rows ${JSON.stringify(figures.listMs)} ms; last keystroke to 20 hits (300 ms debounce included) ${JSON.stringify(figures.hitsMs)} ms`);
  await p.close();
});
