// The records and event payloads the pages receive, in the JSON forms the commands and events carry.

export type EngineId = 'whisper' | 'apple_speech';
export type SourceId = 'mic' | 'system' | 'file';

export interface VocabularyEntry {
  from: string;
  to: string;
}

export interface AppSettings {
  hotkey: string;
  engine: EngineId;
  model: string;
  language: string | null;
  autoLanguageDetection: boolean;
  secondaryLanguage: string | null;
  firstLaunch: boolean;
  soundEnabled: boolean;
  autoPaste: boolean;
  launchAtLogin: boolean;
  micDevice: string | null;
  showRecordingOverlay: boolean;
  historyRetentionDays: number | null;
  vocabulary: VocabularyEntry[];
  overlayPosition: { x: number; y: number } | null;
  subtitleTranslationEnabled: boolean;
  subtitleTargetLanguage: string | null;
  subtitleFontSize: number;
  subtitlePosition: string;
  theme: 'light' | 'dark' | 'system' | string;
}

export interface ModelStatus {
  model: string;
  isDownloaded: boolean;
}

export interface AppStatus {
  accessibilityGranted: boolean;
  modelLoaded: boolean;
  modelName: string;
}

export interface TranscriptionEngineStatus {
  id: string;
  label: string;
  isAvailable: boolean;
  unavailableReason: string | null;
}

export type SummaryStatus = 'pending' | 'running' | 'done' | 'failed' | 'unavailable';

export interface SummaryResult {
  title: string;
  summary: string;
  topics: { topic: string; notes: string }[];
  decisions: string[];
  actionItems: { text: string; owner: string | null }[];
}

export interface Session {
  id: string;
  mode: 'dictation' | 'capture' | 'file_import';
  engine: EngineId;
  sources: SourceId[];
  createdAt: string;
  durationMs: number | null;
  sourcePath: string | null;
  title: string | null;
  summary: SummaryResult | null;
  summaryStatus: SummaryStatus | null;
}

export interface Segment {
  id: string;
  sessionId: string;
  source: SourceId;
  startMs: number;
  endMs: number;
  text: string;
  confidence: number | null;
  speakerLabel: string | null;
}

export interface SessionPreview {
  session: Session;
  preview: string;
  segmentCount: number;
}

export interface SessionDetail {
  session: Session;
  segments: Segment[];
}

export interface SearchResult {
  segment: Segment;
  session: Session;
  snippet: string;
}

/** Payload of "session-summary"; absent keys are left out. */
export interface SummaryEvent {
  sessionId: string;
  status: SummaryStatus;
  title?: string;
  summary?: SummaryResult;
  error?: string;
}

/** Payload of "model-download-progress". */
export interface ModelDownloadProgress {
  model: string;
  downloaded: number;
  total: number;
  fraction: number;
  done: boolean;
}

/** Payload of "transcription-job". */
export type JobEvent =
  | { type: 'started'; jobId: string }
  | { type: 'progress'; jobId: string; ratio: number | null; label: string }
  | { type: 'segment'; jobId: string; text: string }
  | { type: 'completed'; jobId: string; sessionId: string }
  | { type: 'cancelled'; jobId: string; reason: string | null }
  | { type: 'failed'; jobId: string; message: string };

/** Payload of "capture-level". */
export interface CaptureLevels {
  mic: number | null;
  system: number | null;
}

/** Payload of "dictation-state"; keys without a value are left out. */
export interface DictationEvent {
  phase: 'idle' | 'recording' | 'transcribing' | 'error';
  text?: string;
  error?: string;
  outputStatus?: 'pasted' | 'copiedToClipboard' | 'failed';
}

/** Payload of "live-subtitle": one line of the live-subtitle program, passed on as it came. */
export type LiveSubtitleEvent =
  | { type: 'segment'; source: 'mic' | 'system'; id: string | number; text: string; isFinal: boolean }
  | { type: 'translation'; source: 'mic' | 'system'; id: string | number; text: string }
  | { type: 'status'; translationStatus: string }
  | { type: 'error'; message: string }
  | { type: 'ended' };

export interface TranslationStatus {
  status: string;
  source: string;
  target: string;
}

export interface RecoverableCapture {
  id: string;
  micStartedAt: string;
  hasSystemAudio: boolean;
  durationMs: number;
}

export interface SystemAudioStatus {
  available: boolean;
  status: string;
  reason: string | null;
}

export interface CaptureRecordingStatus {
  isRecording: boolean;
  micStartedAt: string | null;
}

export interface CaptureStartResult {
  systemAudioActive: boolean;
  systemAudioError: string | null;
}
