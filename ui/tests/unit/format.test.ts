import { describe, expect, it } from 'vitest';
import { formatBytes } from '../../shared/formatBytes';
import { formatDuration } from '../../shared/formatDuration';
import { MODEL_CATALOGUE, MODEL_SIZE_LABELS } from '../../shared/models';

describe('formatBytes', () => {
  it.each([
    [0, '0 KB'],
    [999, '1 KB'],
    [999_999, '1000 KB'],
    [1_000_000, '1.0 MB'],
    [142_000_000, '142.0 MB'],
    [999_999_999, '1000.0 MB'],
    [1_000_000_000, '1.00 GB'],
    [1_500_000_000, '1.50 GB'],
  ])('%d bytes are %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe('formatDuration', () => {
  it.each([
    [0, '0:00'],
    [9, '0:09'],
    [65, '1:05'],
    [600, '10:00'],
    [3725, '62:05'],
  ])('%d seconds are %s', (seconds, text) => expect(formatDuration(seconds)).toBe(text));
});

describe('model catalogue', () => {
  it('lists the four models in display order with their fixed size labels', () => {
    expect(MODEL_CATALOGUE.map((m) => [m.id, m.sizeText])).toEqual([
      ['tiny', '75 MB'],
      ['base', '142 MB'],
      ['small', '466 MB'],
      ['medium', '1.5 GB'],
    ]);
    for (const m of MODEL_CATALOGUE) expect(MODEL_SIZE_LABELS[m.id]).toBe(m.sizeText);
    expect(MODEL_CATALOGUE.filter((m) => m.recommended).map((m) => m.id)).toEqual(['base']);
  });
});
