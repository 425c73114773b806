// Offers recordings that an earlier run left behind, to transcribe or throw away.
import { useEffect, useState } from 'react';
import { ClockCounterClockwise } from '@phosphor-icons/react';
import { invoke } from '../shared/runtime';
import { errorText } from '../shared/errors';
import { formatDuration } from '../shared/formatDuration';
import type { RecoverableCapture } from '../shared/records';

export function recoveryRowText(capture: RecoverableCapture): string {
  const started = new Date(capture.micStartedAt);
  const when = Number.isNaN(started.getTime()) ? capture.micStartedAt : started.toLocaleString();
  const duration = formatDuration(Math.round(capture.durationMs / 1000));
  return `${when} · ${duration} · ${capture.hasSystemAudio ? 'mic + system audio' : 'mic only'}`;
}

export function RecoveryNotice() {
  const [captures, setCaptures] = useState<RecoverableCapture[]>([]);
  const [recoveringId, setRecoveringId] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    invoke<RecoverableCapture[]>('get_recoverable_captures').then(
      (list) => {
        if (live) setCaptures(Array.isArray(list) ? list : []);
      },
      (failure) => console.warn('get_recoverable_captures failed:', errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, []);

  const remove = (id: string) => setCaptures((list) => list.filter((capture) => capture.id !== id));

  const recover = async (id: string) => {
    setError(null);
    setRecoveringId(id);
    try {
      await invoke('recover_capture', { id });
      remove(id);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRecoveringId(null);
    }
  };

  const discard = async (id: string) => {
    setError(null);
    try {
      await invoke('discard_recoverable_capture', { id });
      remove(id);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  if (captures.length === 0) return null;
  const busy = recoveringId !== null;
  return (
    <section className="notice warning recovery-notice" aria-label="Interrupted recording found">
      <ClockCounterClockwise className="notice-icon" size={18} />
      <div className="notice-body">
        <div className="notice-title">Interrupted recording found</div>
        <ul className="recovery-rows">
          {captures.map((capture) => (
            <li key={capture.id} className="recovery-row">
              <span className="recovery-row-text">{recoveryRowText(capture)}</span>
              <span className="recovery-row-actions">
                <button type="button" className="btn" disabled={busy} onClick={() => void recover(capture.id)}>
                  {recoveringId === capture.id ? 'Recovering…' : 'Recover'}
                </button>
                <button type="button" className="btn ghost" disabled={busy} onClick={() => void discard(capture.id)}>
                  Discard
                </button>
              </span>
            </li>
          ))}
        </ul>
        {error !== null && <div className="notice-error" role="alert">{error}</div>}
      </div>
    </section>
  );
}
