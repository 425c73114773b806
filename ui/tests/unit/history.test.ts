// Pure helpers of the History tab: dates, snippet pieces and the merge of summary events.
import { beforeAll, describe, expect, test } from 'vitest';
import type { Session } from '../../shared/records';

let format: typeof import('../../capture/history/format');
beforeAll(async () => {
  process.env.TZ = 'UTC';
  format = await import('../../capture/history/format');
});

describe('formatSessionDate', () => {
  test.each([
    ['2026-03-05T14:07:00Z', 'Mar 5, 02:07 PM'],
    ['2026-03-05T14:07:00', 'Mar 5, 02:07 PM'], // no zone: read as UTC
    ['2026-03-05T14:07:00.123', 'Mar 5, 02:07 PM'],
    ['2026-03-05T14:07:00+02:00', 'Mar 5, 12:07 PM'], // the offset is kept
    ['2026-03-05T00:30:00-01:00', 'Mar 5, 01:30 AM'],
    ['2026-12-31T23:59:59.999Z', 'Dec 31, 11:59 PM'],
    ['not a date', 'not a date'],
  ])('%s', (input, expected) => {
    expect(format.formatSessionDate(input)).toBe(expected);
  });
});

describe('snippetPieces', () => {
  test.each([
    ['plain', [{ text: 'plain', marked: false }]],
    ['<mark>a</mark> b <mark>c</mark>', [{ text: 'a', marked: true }, { text: ' b ', marked: false }, { text: 'c', marked: true }]],
    ['<mark></mark>x', [{ text: 'x', marked: false }]],
    ['<img src=x> <mark>y', [{ text: '<img src=x> ', marked: false }, { text: 'y', marked: true }]],
    ['a</mark>b', [{ text: 'a', marked: false }, { text: 'b', marked: false }]],
    ['<MARK>z</MARK>', [{ text: '<MARK>z</MARK>', marked: false }]],
  ])('%s', (snippet, pieces) => {
    expect(format.snippetPieces(snippet)).toEqual(pieces);
  });
});

describe('mergeSummaryEvent', () => {
  const base: Session = {
    id: 's',
    mode: 'capture',
    engine: 'apple_speech',
    sources: ['mic'],
    createdAt: '2026-03-05T14:07:00Z',
    durationMs: 1000,
    sourcePath: null,
    title: 'Old title',
    summary: { title: 'Old title', summary: 'Old.', topics: [], decisions: [], actionItems: [] },
    summaryStatus: 'done',
  };
  test('status always, title and summary only when the event carries them', () => {
    expect(format.mergeSummaryEvent(base, { sessionId: 's', status: 'running' })).toEqual({ ...base, summaryStatus: 'running' });
    const summary = { title: 'New', summary: 'New.', topics: [], decisions: [], actionItems: [] };
    expect(format.mergeSummaryEvent(base, { sessionId: 's', status: 'done', title: 'New', summary })).toEqual({
      ...base,
      title: 'New',
      summary,
    });
    expect(format.mergeSummaryEvent(base, { sessionId: 's', status: 'failed', error: 'boom' })).toEqual({
      ...base,
      summaryStatus: 'failed',
    });
  });
});
