// The caption list of the subtitle window: entries keyed by source and id, at most 200, oldest first.
import type { LiveSubtitleEvent } from '../shared';

export const MAX_ENTRIES = 200;

export interface CaptionEntry {
  source: string;
  id: unknown;
  text: string;
  isFinal: boolean;
  translation?: string;
  [extra: string]: unknown;
}

type Segment = Extract<LiveSubtitleEvent, { type: 'segment' }>;
type Translation = Extract<LiveSubtitleEvent, { type: 'translation' }>;

const sameCaption = (entry: CaptionEntry, source: unknown, id: unknown) => entry.source === source && entry.id === id;

/** Updates the caption in place (keeping its translation), or appends it and drops the oldest beyond 200. */
export function applySegment(entries: readonly CaptionEntry[], segment: Segment): CaptionEntry[] {
  const index = entries.findIndex((entry) => sameCaption(entry, segment.source, segment.id));
  if (index >= 0) {
    const next = entries.slice();
    next[index] = { ...entries[index], text: segment.text, isFinal: segment.isFinal };
    return next;
  }
  const appended = [...entries, { ...segment } as CaptionEntry];
  return appended.length > MAX_ENTRIES ? appended.slice(appended.length - MAX_ENTRIES) : appended;
}

/** Attaches the translation to the captions it belongs to; one for a caption not in the list is dropped. */
export function applyTranslation(entries: readonly CaptionEntry[], translation: Translation): readonly CaptionEntry[] {
  if (!entries.some((entry) => sameCaption(entry, translation.source, translation.id))) return entries;
  return entries.map((entry) =>
    sameCaption(entry, translation.source, translation.id) ? { ...entry, translation: translation.text } : entry,
  );
}

export function hintFor(translationStatus: unknown): string | null {
  if (translationStatus === 'needsDownload') {
    return 'Translation model not downloaded. Open System Settings → Language & Region → Translation Languages.';
  }
  if (translationStatus === 'unsupported') return 'Translation is not supported for this language pair.';
  return null;
}
