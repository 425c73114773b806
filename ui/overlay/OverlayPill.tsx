// The dictation overlay: one small pill while a dictation runs, then its outcome for 1.4 s.
import { useEffect, useRef, useState, type PointerEvent } from 'react';
import { formatDuration, type DictationEvent } from '../shared';
import { currentWindow, useEvent } from '../shared/runtime';

export type OverlayDisplay = 'recording' | 'transcribing' | 'pasted' | 'copied' | 'failed';

const OUTCOME_MS = 1400;

const LABELS: Record<OverlayDisplay, string> = {
  recording: 'Recording...',
  transcribing: 'Transcribing...',
  pasted: 'Inserted',
  copied: 'Copied to clipboard',
  failed: 'Could not copy',
};

const OUTCOMES: Record<NonNullable<DictationEvent['outputStatus']>, OverlayDisplay> = {
  pasted: 'pasted',
  copiedToClipboard: 'copied',
  failed: 'failed',
};

export function OverlayPill() {
  const [display, setDisplay] = useState<OverlayDisplay | null>(null);
  const [seconds, setSeconds] = useState(0);
  // Each "recording" event starts the count afresh, also when one was already running.
  const [recordingRun, setRecordingRun] = useState(0);
  const outcomeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const cancelOutcome = () => {
    if (outcomeTimer.current !== null) clearTimeout(outcomeTimer.current);
    outcomeTimer.current = null;
  };

  useEvent<DictationEvent>('dictation-state', ({ phase, outputStatus }) => {
    cancelOutcome();
    if (phase === 'recording') {
      setDisplay('recording');
      setSeconds(0);
      setRecordingRun((run) => run + 1);
    } else if (phase === 'transcribing') {
      setDisplay('transcribing');
    } else if (outputStatus === undefined) {
      setDisplay(null);
    } else {
      setDisplay(OUTCOMES[outputStatus] ?? 'failed');
      outcomeTimer.current = setTimeout(() => {
        outcomeTimer.current = null;
        setDisplay(null);
      }, OUTCOME_MS);
    }
  });

  useEffect(() => cancelOutcome, []);

  const recording = display === 'recording';
  useEffect(() => {
    if (!recording) return;
    const timer = setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => clearInterval(timer);
  }, [recording, recordingRun]);

  // The shell moves the window with the pointer until the button is released.
  const startDrag = (event: PointerEvent<HTMLDivElement>) => {
    event.preventDefault();
    currentWindow.startDragging().catch((error) => console.warn('startDragging failed:', error));
  };

  if (display === null) return null;
  return (
    <div className="overlay-pill" data-testid="overlay-pill" onPointerDown={startDrag}>
      <span className={`overlay-dot ${display}`} />
      <span className="overlay-label">{LABELS[display]}</span>
      {display === 'recording' && <span className="overlay-timer">{formatDuration(seconds)}</span>}
      {display === 'transcribing' && <span className="overlay-spinner" aria-hidden="true" />}
    </div>
  );
}
