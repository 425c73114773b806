// The capture window's tabs and the file kinds its tools tell apart.

export type CaptureView = 'capture' | 'import' | 'history';

export const CAPTURE_VIEWS: readonly { id: CaptureView; label: string }[] = [
  { id: 'capture', label: 'Capture' },
  { id: 'import', label: 'Import file' },
  { id: 'history', label: 'History' },
];

/** "import" and "history" stay; anything else, also nothing at all, shows the Capture tab. */
export function normalizeView(view: unknown): CaptureView {
  return view === 'import' || view === 'history' ? view : 'capture';
}

export const VIDEO_EXTENSIONS: readonly string[] = ['.mp4', '.mov', '.webm', '.mkv'];

/** Audio and video kinds offered by the import picker, in order. */
export const MEDIA_EXTENSIONS: readonly string[] = ['.wav', '.mp3', '.m4a', '.aac', '.flac', '.aiff', '.mp4', '.mov'];

export function isVideoPath(path: string): boolean {
  const lower = path.toLowerCase();
  return VIDEO_EXTENSIONS.some((extension) => lower.endsWith(extension));
}
