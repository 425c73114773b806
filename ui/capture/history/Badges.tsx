// The small labels of the History tab: a session's kind and a segment's source.
import { FileArrowUp, FileText, Microphone, SpeakerHigh, Waveform } from '@phosphor-icons/react';
import { Fragment, type ReactNode } from 'react';
import type { Segment, Session } from '../../shared/records';
import { snippetPieces } from './format';

const MODE_BADGES: Record<Session['mode'], { icon: ReactNode; label: string }> = {
  dictation: { icon: <Microphone size={12} />, label: 'Dictation' },
  capture: { icon: <Waveform size={12} />, label: 'Capture' },
  file_import: { icon: <FileArrowUp size={12} />, label: 'Import' },
};

export function ModeBadge({ mode }: { mode: Session['mode'] }) {
  const badge = MODE_BADGES[mode] ?? { icon: null, label: mode };
  return (
    <span className="history-badge">
      {badge.icon}
      {badge.label}
    </span>
  );
}

const SOURCE_BADGES: Record<Segment['source'], { icon: ReactNode; label: string }> = {
  mic: { icon: <Microphone size={11} />, label: 'You' },
  system: { icon: <SpeakerHigh size={11} />, label: 'Others' },
  file: { icon: <FileText size={11} />, label: 'File' },
};

export function SourceBadge({ source, speakerLabel }: { source: Segment['source']; speakerLabel?: string | null }) {
  const badge = SOURCE_BADGES[source] ?? { icon: null, label: source };
  return (
    <span className={source === 'mic' ? 'history-badge source mic' : 'history-badge source'}>
      {badge.icon}
      {speakerLabel ? speakerLabel : badge.label}
    </span>
  );
}

/** A search snippet as text nodes and <mark> elements only: nothing in it is read as markup. */
export function renderSnippet(snippet: string): ReactNode[] {
  return snippetPieces(snippet).map((piece, index) =>
    piece.marked ? <mark key={index}>{piece.text}</mark> : <Fragment key={index}>{piece.text}</Fragment>,
  );
}
