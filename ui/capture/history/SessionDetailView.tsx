// The detail pane of the History tab: one stored session with its actions, player, transcript and summary.
import { useEffect, useRef, useState } from 'react';
import { formatDuration } from '../../shared/formatDuration';
import { convertFileSrc, invoke } from '../../shared/runtime';
import type { Segment, SessionDetail } from '../../shared/records';
import { ModeBadge, SourceBadge } from './Badges';
import { ExportMenu } from './ExportMenu';
import { durationSeconds, formatSessionDate } from './format';
import { SummaryPanel } from './SummaryPanel';

export interface SessionDetailViewProps {
  detail: SessionDetail;
  highlightSegmentId: string | null;
  /** Resolves once the text is on the clipboard; rejects when the write was refused. */
  onCopy: (text: string) => Promise<void>;
  onExport: (sessionId: string, format: string) => void;
  onDelete: (sessionId: string) => void;
  onRegenerateSummary: (sessionId: string) => void;
  isExporting: boolean;
}

/** How long the Copy button shows its outcome. */
const COPY_FEEDBACK_MS = 1500;

export const segmentElementId = (segmentId: string) => `history-segment-${segmentId}`;

/** One session's transcript; the history browser mounts it anew for each session (keyed by its id). */
export function SessionDetailView({
  detail,
  highlightSegmentId,
  onCopy,
  onExport,
  onDelete,
  onRegenerateSummary,
  isExporting,
}: SessionDetailViewProps) {
  const { session } = detail;
  const [showTimestamps, setShowTimestamps] = useState(true);
  const [copyOutcome, setCopyOutcome] = useState<'copied' | 'failed' | null>(null);
  const [audioSrc, setAudioSrc] = useState<string | null>(null);
  const copyTimer = useRef<number | null>(null);
  const player = useRef<HTMLAudioElement>(null);

  const textSegments = detail.segments.filter((segment) => segment.text.trim() !== '');
  const fullText = textSegments
    .map((segment) => segment.text)
    .join('\n')
    .trim();
  const timelineMode = session.mode !== 'dictation';
  const multiSource = (session.sources ?? []).length > 1;
  const timelineShown = timelineMode && showTimestamps && textSegments.length > 0;
  const seconds = durationSeconds(session.durationMs);

  useEffect(
    () => () => {
      if (copyTimer.current !== null) window.clearTimeout(copyTimer.current);
    },
    [],
  );

  // Point at the search hit once its row is on screen.
  useEffect(() => {
    if (highlightSegmentId === null) return;
    document.getElementById(segmentElementId(highlightSegmentId))?.scrollIntoView({ block: 'center' });
  }, [highlightSegmentId, session.id]);

  // An imported file gets a player once the file is known to exist.
  const sourcePath = session.sourcePath;
  useEffect(() => {
    if (session.mode !== 'file_import' || !sourcePath) return;
    let current = true;
    invoke<boolean>('media_file_exists', { path: sourcePath }).then(
      (exists) => {
        if (current && exists === true) setAudioSrc(convertFileSrc(sourcePath));
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [session.id, session.mode, sourcePath]);

  const copy = () => {
    const showOutcome = (outcome: 'copied' | 'failed') => {
      setCopyOutcome(outcome);
      // A second press while the first outcome shows does not prolong it.
      if (copyTimer.current !== null) return;
      copyTimer.current = window.setTimeout(() => {
        copyTimer.current = null;
        setCopyOutcome(null);
      }, COPY_FEEDBACK_MS);
    };
    onCopy(fullText).then(
      () => showOutcome('copied'),
      () => showOutcome('failed'),
    );
  };

  const playFrom = (segment: Segment) => {
    const element = player.current;
    if (!element) return;
    element.currentTime = segment.startMs / 1000;
    element.play().catch((error: unknown) => console.warn('playback did not start:', error));
  };

  const copyLabel = copyOutcome === 'copied' ? 'Copied!' : copyOutcome === 'failed' ? "Couldn't copy" : 'Copy';

  return (
    <article className="session-detail">
      {session.title ? <h2 className="session-title">{session.title}</h2> : null}
      <header className="session-header">
        <div className="session-meta">
          <ModeBadge mode={session.mode} />
          <span>{formatSessionDate(session.createdAt)}</span>
          {seconds !== null && <span className="session-duration">{formatDuration(seconds)}</span>}
        </div>
        <div className="session-actions">
          {timelineMode && textSegments.length > 0 && (
            <label className="session-timestamps">
              <input
                type="checkbox"
                checked={showTimestamps}
                onChange={(event) => setShowTimestamps(event.target.checked)}
              />
              Timestamps
            </label>
          )}
          <button
            type="button"
            className={copyOutcome ? `btn copy-button ${copyOutcome}` : 'btn copy-button'}
            disabled={fullText === ''}
            onClick={copy}
          >
            {copyLabel}
          </button>
          <ExportMenu isExporting={isExporting} onChoose={(format) => onExport(session.id, format)} />
          <button type="button" className="btn delete-button" onClick={() => onDelete(session.id)}>
            Delete
          </button>
        </div>
      </header>
      {audioSrc !== null && (
        <audio ref={player} className="session-player" controls preload="metadata" src={audioSrc} />
      )}
      <div className="session-body">
        {session.mode !== 'dictation' && (
          <SummaryPanel
            sessionId={session.id}
            status={session.summaryStatus ?? null}
            summary={session.summary ?? null}
            onRegenerate={onRegenerateSummary}
          />
        )}
        {textSegments.length === 0 && <p className="session-empty">No transcript text</p>}
        {textSegments.length > 0 && !timelineShown && <p className="session-text">{fullText}</p>}
        {timelineShown && (
          <ol className="session-timeline">
            {textSegments.map((segment) => (
              <li
                key={segment.id}
                id={segmentElementId(segment.id)}
                className={segment.id === highlightSegmentId ? 'timeline-row highlighted' : 'timeline-row'}
              >
                <div className="timeline-aside">
                  {multiSource && <SourceBadge source={segment.source} speakerLabel={segment.speakerLabel} />}
                  <TimeChip segment={segment} playable={audioSrc !== null} onPlay={playFrom} />
                </div>
                <div className="timeline-text">{segment.text}</div>
              </li>
            ))}
          </ol>
        )}
      </div>
    </article>
  );
}

function TimeChip({ segment, playable, onPlay }: { segment: Segment; playable: boolean; onPlay: (s: Segment) => void }) {
  const time = formatDuration(Math.floor(segment.startMs / 1000));
  if (!playable) return <span className="time-chip">{time}</span>;
  return (
    <button type="button" className="time-chip playable" title="Play from here" onClick={() => onPlay(segment)}>
      <span aria-hidden="true">▶</span>
      {time}
    </button>
  );
}
