// What the History tab's page tests share: stored sessions as the native side returns them, and the tab opened.
import { fixture, value } from '../harness/index.mjs';
import { quietCommands } from './capture-window.mjs';

// Dates are shown in the local zone: the browser reads TZ when it starts.
process.env.TZ = 'UTC';

export const WIDE = { width: 900, height: 640 };

let serial = 0;
/** A session record; `fields` override the defaults. */
export function session(fields = {}) {
  serial += 1;
  return {
    id: `session-17340000000000${String(serial).padStart(5, '0')}`,
    mode: 'capture',
    engine: 'apple_speech',
    sources: ['mic', 'system'],
    createdAt: '2026-12-18T14:03:07.412Z',
    durationMs: 754000,
    sourcePath: null,
    title: null,
    summary: null,
    summaryStatus: null,
    ...fields,
  };
}

export function segment(s, index, fields = {}) {
  return {
    id: `${s.id}-segment-${index}`,
    sessionId: s.id,
    source: 'mic',
    startMs: index * 4000,
    endMs: index * 4000 + 3500,
    text: `Segment ${index}.`,
    confidence: null,
    speakerLabel: null,
    ...fields,
  };
}

export const preview = (s, text = 'Some words.', segmentCount = 1) => ({ session: s, preview: text, segmentCount });
export const detailOf = (s, segments) => ({ session: s, segments });
export const hit = (s, seg, snippet) => ({ segment: seg, session: s, snippet });

export const summary = fixture('session-detail').session.summary;

/** Opens the capture window on its History tab; `commands` add to or replace the quiet native side. */
export async function openHistory(harness, options = {}) {
  const p = await harness.open('capture.html', {
    viewport: WIDE,
    query: '?view=history',
    ...options,
    commands: quietCommands({ get_session_previews: value([]), ...options.commands }),
  });
  await p.page.getByRole('tablist', { name: 'Filter by type' }).waitFor();
  return p;
}

/**
 * Where a test installed with `clock: { time }` pauses its clock: a second after that time, or later when
 * loading the page took longer (a busy machine), since the clock cannot go back.
 */
export async function pauseTime(p, installedAt) {
  return Math.max(installedAt + 1000, (await p.page.evaluate(() => Date.now())) + 500);
}

export const rows = (p) => p.page.locator('.history-rows .history-row');
export const rowTexts = (p) => rows(p).locator('.history-row-text').allInnerTexts();
export const search = (p) => p.page.getByRole('searchbox', { name: 'Search transcripts' });
export const pane = (p) => p.page.locator('.history-detail-pane');
export const filterTab = (p, label) =>
  p.page.getByRole('tablist', { name: 'Filter by type' }).getByRole('tab', { name: label, exact: true });

/**
 * Chromium cannot read the shell's asset scheme: every asset address the page asks for becomes a blob of a real
 * 3 s WAV, and the asked paths are kept in window.__assetAsked.
 */
export async function serveAssetsAsWav(p) {
  await p.page.evaluate(() => {
    const rate = 8000;
    const samples = rate * 3;
    const buffer = new ArrayBuffer(44 + samples * 2);
    const view = new DataView(buffer);
    const text = (offset, s) => [...s].forEach((c, i) => view.setUint8(offset + i, c.charCodeAt(0)));
    text(0, 'RIFF');
    view.setUint32(4, 36 + samples * 2, true);
    text(8, 'WAVE');
    text(12, 'fmt ');
    view.setUint32(16, 16, true);
    view.setUint16(20, 1, true); // PCM
    view.setUint16(22, 1, true); // mono
    view.setUint32(24, rate, true);
    view.setUint32(28, rate * 2, true);
    view.setUint16(32, 2, true);
    view.setUint16(34, 16, true);
    text(36, 'data');
    view.setUint32(40, samples * 2, true);
    for (let i = 0; i < samples; i++) view.setInt16(44 + i * 2, Math.round(8000 * Math.sin(i / 10)), true);
    const url = URL.createObjectURL(new Blob([buffer], { type: 'audio/wav' }));
    window.__assetAsked = [];
    window.__TALLOWMERE__.convertFileSrc = (path) => (window.__assetAsked.push(path), url);
  });
}
