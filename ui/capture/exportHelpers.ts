// Save dialogs and file exports of transcripts and subtitles, shared by the job banner and the history tab.
import { dialog, invoke } from '../shared/runtime';

/** File extension of each export format; any other format name is its own extension. */
export const EXPORT_EXTENSIONS: Readonly<Record<string, string>> = {
  text: 'txt',
  markdown: 'md',
  json: 'json',
  html: 'html',
  srt: 'srt',
  vtt: 'vtt',
};

export function exportExtension(format: string): string {
  return Object.hasOwn(EXPORT_EXTENSIONS, format) ? EXPORT_EXTENSIONS[format] : format;
}

/** Asks where to save an export of `format`; resolves to the chosen path, or null when cancelled. */
export async function chooseExportPath(format: string): Promise<string | null> {
  const extension = exportExtension(format);
  const path = await dialog.save({
    defaultPath: `tallowmere-transcript.${extension}`,
    filters: [{ name: extension.toUpperCase(), extensions: [extension] }],
  });
  return typeof path === 'string' && path !== '' ? path : null;
}

async function exportToChosenPath(command: string, sessionId: string, format: string): Promise<boolean> {
  const path = await chooseExportPath(format);
  if (path === null) return false;
  await invoke(command, { id: sessionId, format, path });
  return true;
}

/**
 * Writes the session's segments as SubRip or WebVTT where the user chooses. Resolves true once written,
 * false when the dialog was cancelled; rejects with the command's error text.
 */
export function exportSubtitleToFile(sessionId: string, format: string): Promise<boolean> {
  return exportToChosenPath('export_subtitle_to_path', sessionId, format);
}

/** The same for a transcript export ("markdown", "text", "json" or "html"). */
export function exportSessionToFile(sessionId: string, format: string): Promise<boolean> {
  return exportToChosenPath('export_session_to_path', sessionId, format);
}
