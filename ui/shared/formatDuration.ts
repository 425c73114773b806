// Whole seconds as m:ss (minutes not padded, no hour part). A module of its own: the capture window imports only this.

export function formatDuration(totalSeconds: number): string {
  const seconds = Math.max(0, Math.floor(totalSeconds));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}
