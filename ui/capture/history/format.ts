// Pure helpers of the History tab: filters, dates, search snippets and the merge of summary events.
import type { Session, SessionPreview, SummaryEvent } from '../../shared/records';

export type HistoryFilterId = 'all' | Session['mode'];

export const HISTORY_FILTERS: readonly { id: HistoryFilterId; label: string }[] = [
  { id: 'all', label: 'All' },
  { id: 'dictation', label: 'Dictation' },
  { id: 'capture', label: 'Capture' },
  { id: 'file_import', label: 'Import' },
];

export function passesFilter(preview: SessionPreview, filter: HistoryFilterId): boolean {
  return filter === 'all' || preview.session.mode === filter;
}

const ZONED = /(Z|[+-]\d{2}:\d{2})$/;
const DATE_FORMAT = new Intl.DateTimeFormat('en-US', {
  month: 'short',
  day: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  hour12: true,
});

/** A stored creation time in the local zone, e.g. "Mar 5, 02:07 PM"; a time without a zone is read as UTC. */
export function formatSessionDate(createdAt: string): string {
  const instant = new Date(ZONED.test(createdAt) ? createdAt : `${createdAt}Z`);
  if (Number.isNaN(instant.getTime())) return createdAt;
  return DATE_FORMAT.format(instant);
}

/** Pieces of a search snippet: plain text, and the stretches between "<mark>" and "</mark>" as marked. */
export function snippetPieces(snippet: string): { text: string; marked: boolean }[] {
  const pieces: { text: string; marked: boolean }[] = [];
  let marked = false;
  for (const piece of snippet.split(/(<mark>|<\/mark>)/)) {
    if (piece === '') continue;
    if (piece === '<mark>') marked = true;
    else if (piece === '</mark>') marked = false;
    else pieces.push({ text: piece, marked });
  }
  return pieces;
}

/** The session with a "session-summary" event applied: its status always, title and summary when present. */
export function mergeSummaryEvent(session: Session, event: SummaryEvent): Session {
  return {
    ...session,
    summaryStatus: event.status,
    title: event.title !== undefined ? event.title : session.title,
    summary: event.summary !== undefined ? event.summary : session.summary,
  };
}

/** A length in milliseconds as m:ss of whole seconds, or null when there is none to show. */
export function durationSeconds(durationMs: number | null | undefined): number | null {
  return typeof durationMs === 'number' && durationMs > 0 ? Math.round(durationMs / 1000) : null;
}
