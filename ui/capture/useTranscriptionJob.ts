// Follows every transcription job through its "transcription-job" events, for the job banner.
import { useCallback, useReducer } from 'react';
import { invoke, useEvent } from '../shared/runtime';
import type { JobEvent } from '../shared/records';

export type JobStatus = 'running' | 'completed' | 'cancelled' | 'failed';

export interface JobRecord {
  id: string;
  status: JobStatus;
  progress: number | null;
  label: string;
  sessionId: string | null;
  message: string | null;
}

export const PREVIEW_LINE_LIMIT = 3;

export interface JobState {
  job: JobRecord | null;
  previewLines: string[];
  /** Counts "started" events: each one brings a new job, whose banner starts afresh. */
  generation: number;
}

export const INITIAL_JOB_STATE: JobState = { job: null, previewLines: [], generation: 0 };

export type JobAction = { kind: 'event'; event: JobEvent } | { kind: 'clear' };

export function jobReducer(state: JobState, action: JobAction): JobState {
  if (action.kind === 'clear') return { ...state, job: null, previewLines: [] };
  const event = action.event;
  const previous = state.job;
  switch (event.type) {
    case 'started':
      return {
        job: { id: event.jobId, status: 'running', progress: null, label: 'Starting transcription', sessionId: null, message: null },
        previewLines: [],
        generation: state.generation + 1,
      };
    case 'progress':
      return {
        ...state,
        job: {
          id: event.jobId,
          status: 'running',
          progress: typeof event.ratio === 'number' ? event.ratio : null,
          label: event.label,
          sessionId: previous?.sessionId ?? null,
          message: null,
        },
      };
    case 'segment':
      return { ...state, previewLines: [...state.previewLines, event.text].slice(-PREVIEW_LINE_LIMIT) };
    case 'completed':
      return {
        ...state,
        job: {
          id: event.jobId,
          status: 'completed',
          progress: 1,
          label: 'Transcription complete',
          sessionId: event.sessionId,
          message: previous?.message ?? null,
        },
      };
    case 'cancelled':
      return {
        ...state,
        job: { id: event.jobId, status: 'cancelled', progress: null, label: 'Transcription cancelled', sessionId: null, message: event.reason ?? null },
      };
    case 'failed':
      return {
        ...state,
        job: { id: event.jobId, status: 'failed', progress: null, label: 'Transcription failed', sessionId: null, message: event.message ?? null },
      };
    default:
      return state;
  }
}

export interface TranscriptionJob extends JobState {
  cancel(): Promise<void>;
  clear(): void;
}

export function useTranscriptionJob(): TranscriptionJob {
  const [state, dispatch] = useReducer(jobReducer, INITIAL_JOB_STATE);
  useEvent<JobEvent>('transcription-job', (event) => dispatch({ kind: 'event', event }));
  const cancel = useCallback(async () => {
    await invoke('cancel_transcription_job');
  }, []);
  const clear = useCallback(() => dispatch({ kind: 'clear' }), []);
  return { ...state, cancel, clear };
}
