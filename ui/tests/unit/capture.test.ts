import { describe, expect, it } from 'vitest';
import { exportExtension } from '../../capture/exportHelpers';
import { INITIAL_JOB_STATE, jobReducer, type JobState } from '../../capture/useTranscriptionJob';
import { isVideoPath, normalizeView } from '../../capture/views';
import { elapsedSecondsSince, parseStartedAt, toggleMode } from '../../capture/CapturePanel';
import type { JobEvent } from '../../shared/records';

const run = (events: JobEvent[], from: JobState = INITIAL_JOB_STATE) =>
  events.reduce((state, event) => jobReducer(state, { kind: 'event', event }), from);

describe('the job record', () => {
  it('"segment" alone shows no job; "progress" creates one and keeps the lines', () => {
    const state = run([
      { type: 'segment', jobId: 'j', text: 'x' },
      { type: 'progress', jobId: 'j', ratio: 0.3, label: 'Transcribing audio' },
    ]);
    expect(state.job).toEqual({ id: 'j', status: 'running', progress: 0.3, label: 'Transcribing audio', sessionId: null, message: null });
    expect(state.previewLines).toEqual(['x']);
  });

  it('"started" empties the lines; only the last three are kept', () => {
    const state = run([
      { type: 'segment', jobId: 'old', text: 'old' },
      { type: 'started', jobId: 'j' },
      ...['a', 'b', 'c', 'd', 'e'].map((text) => ({ type: 'segment', jobId: 'j', text }) as JobEvent),
    ]);
    expect(state.job?.label).toBe('Starting transcription');
    expect(state.previewLines).toEqual(['c', 'd', 'e']);
  });

  it.each<[JobEvent, Partial<NonNullable<JobState['job']>>]>([
    [{ type: 'completed', jobId: 'j', sessionId: 's' }, { status: 'completed', progress: 1, label: 'Transcription complete', sessionId: 's', message: 'kept' }],
    [{ type: 'cancelled', jobId: 'j', reason: 'Cancelled before transcription' }, { status: 'cancelled', progress: null, label: 'Transcription cancelled', sessionId: null, message: 'Cancelled before transcription' }],
    [{ type: 'failed', jobId: 'j', message: 'capture produced no audio' }, { status: 'failed', progress: null, label: 'Transcription failed', sessionId: null, message: 'capture produced no audio' }],
  ])('%o ends the job', (event, expected) => {
    const before = { ...INITIAL_JOB_STATE, job: { id: 'j', status: 'failed' as const, progress: null, label: 'x', sessionId: null, message: 'kept' }, previewLines: ['l'] };
    const state = run([event], before);
    expect(state.job).toMatchObject({ id: 'j', ...expected });
    expect(state.previewLines).toEqual(['l']);
  });

  it('"progress" keeps the session id of the record before it; clear empties everything', () => {
    const done = run([{ type: 'completed', jobId: 'j', sessionId: 's' }]);
    expect(run([{ type: 'progress', jobId: 'k', ratio: null, label: 'Saving transcript' }], done).job).toMatchObject({ sessionId: 's', progress: null, message: null });
    expect(jobReducer(done, { kind: 'clear' })).toMatchObject({ job: null, previewLines: [] });
  });
});

describe('views and files', () => {
  it.each([
    ['import', 'import'],
    ['history', 'history'],
    ['capture', 'capture'],
    ['settings', 'capture'],
    [null, 'capture'],
    [undefined, 'capture'],
    ['IMPORT', 'capture'],
  ])('view %o shows %s', (view, expected) => expect(normalizeView(view)).toBe(expected));

  it.each([
    ['/a/Clip.MOV', true],
    ['/a/b.webm', true],
    ['/a/b.mkv', true],
    ['/a/b.mp4', true],
    ['/a/b.m4a', false],
    ['/a/mov', false],
  ])('%s is a video: %s', (path, video) => expect(isVideoPath(path)).toBe(video));

  it.each([
    ['text', 'txt'],
    ['markdown', 'md'],
    ['json', 'json'],
    ['html', 'html'],
    ['srt', 'srt'],
    ['vtt', 'vtt'],
    ['pdf', 'pdf'],
    ['toString', 'toString'],
  ])('format %s saves as .%s', (format, extension) => expect(exportExtension(format)).toBe(extension));
});

describe('capture sources and timer', () => {
  it('one source always stays on', () => {
    expect(toggleMode('both', 'you')).toBe('system');
    expect(toggleMode('system', 'others')).toBe('system');
    expect(toggleMode('system', 'you')).toBe('both');
    expect(toggleMode('both', 'others')).toBe('mic');
    expect(toggleMode('mic', 'you')).toBe('mic');
  });

  it('the start time falls back to now', () => {
    expect(parseStartedAt('2026-12-18T14:03:07.412Z', 5)).toBe(Date.parse('2026-12-18T14:03:07.412Z'));
    expect(parseStartedAt('2026-12-18T15:03:07+01:00', 5)).toBe(Date.parse('2026-12-18T14:03:07Z'));
    expect(parseStartedAt(null, 5)).toBe(5);
    expect(parseStartedAt('yesterday-ish', 5)).toBe(5);
    expect(elapsedSecondsSince(1000, 60_900)).toBe(59);
    expect(elapsedSecondsSince(5000, 1000)).toBe(0);
  });
});
