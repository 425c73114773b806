// The dictation state as the "dictation-state" events tell it, with the running recording time.
import { useEffect, useState } from 'react';
import { useEvent } from '../shared/runtime';
import type { DictationEvent } from '../shared';

export type DictationPhase = DictationEvent['phase'];
export type OutputStatus = NonNullable<DictationEvent['outputStatus']>;

export interface DictationState {
  phase: DictationPhase;
  lastText: string | null;
  lastError: string | null;
  recordingSeconds: number;
  outputStatus: OutputStatus | null;
}

const INITIAL: DictationState = {
  phase: 'idle',
  lastText: null,
  lastError: null,
  recordingSeconds: 0,
  outputStatus: null,
};

/** Applies one event: phase, then text, error, the recording reset and the delivery outcome, in that order. */
export function applyDictationEvent(state: DictationState, event: DictationEvent): DictationState {
  const next = { ...state, phase: event.phase };
  if (event.text !== undefined) next.lastText = event.text;
  if (event.error !== undefined) next.lastError = event.error;
  if (event.phase === 'recording') {
    next.recordingSeconds = 0;
    next.outputStatus = null;
  }
  if (event.outputStatus !== undefined) next.outputStatus = event.outputStatus;
  return next;
}

export function useDictationState(): DictationState {
  const [state, setState] = useState(INITIAL);
  // Counts "recording" events, so that a new recording also starts a fresh one-second interval.
  const [recordingRun, setRecordingRun] = useState(0);
  useEvent<DictationEvent>('dictation-state', (payload) => {
    setState((current) => applyDictationEvent(current, payload));
    if (payload.phase === 'recording') setRecordingRun((run) => run + 1);
  });

  // One second per tick while recording; every change of phase discards the interval.
  const recording = state.phase === 'recording';
  useEffect(() => {
    if (!recording) return;
    const timer = setInterval(() => setState((current) => ({ ...current, recordingSeconds: current.recordingSeconds + 1 })), 1000);
    return () => clearInterval(timer);
  }, [recording, recordingRun]);

  return state;
}
