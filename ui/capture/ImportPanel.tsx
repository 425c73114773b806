// The Import file tab: a dropped or picked media file becomes a transcription job.
import { useState } from 'react';
import { UploadSimple } from '@phosphor-icons/react';
import { dialog, invoke, useDragDrop, type DragDropEvent } from '../shared/runtime';
import { errorText } from '../shared/errors';
import { MEDIA_EXTENSIONS, isVideoPath } from './views';

export interface ImportPanelProps {
  canImport: boolean;
  onImported(jobId: string, isVideo: boolean): void;
}

export function ImportPanel({ canImport, onImported }: ImportPanelProps) {
  const [importing, setImporting] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const importPath = async (path: string) => {
    setFailure(null);
    setImporting(true);
    try {
      const jobId = await invoke<string>('import_media_file_path', { path });
      onImported(jobId, isVideoPath(path));
    } catch (error) {
      setFailure(errorText(error));
    } finally {
      setImporting(false);
    }
  };

  // Files dropped on the window count only while this tab is shown.
  useDragDrop((event: DragDropEvent) => {
    if (event.type === 'enter' || event.type === 'over') setDragging(true);
    else if (event.type === 'leave') setDragging(false);
    else if (event.type === 'drop') {
      setDragging(false);
      const first = Array.isArray(event.paths) ? event.paths.find((path) => typeof path === 'string') : undefined;
      if (first !== undefined) void importPath(first);
    }
  });

  const browse = async () => {
    let chosen: string | string[] | null;
    try {
      chosen = await dialog.open({
        multiple: false,
        filters: [{ name: 'Media', extensions: MEDIA_EXTENSIONS.map((extension) => extension.slice(1)) }],
      });
    } catch (error) {
      setFailure(errorText(error));
      return;
    }
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path === 'string' && path !== '') await importPath(path);
  };

  return (
    <section className={`drop-zone${dragging ? ' dragging' : ''}`} aria-label="Import media file">
      <UploadSimple className="drop-zone-icon" size={40} aria-hidden="true" />
      <h2 className="drop-zone-heading">{dragging ? 'Drop to transcribe' : 'Drop a media file here'}</h2>
      <p className="drop-zone-kinds">Audio: wav, mp3, m4a, aac, flac, aiff · Video: mp4, mov</p>
      <button type="button" className="btn primary" disabled={importing || !canImport} onClick={() => void browse()}>
        {importing ? 'Importing…' : 'Browse files'}
      </button>
      {failure !== null && (
        <div className="notice error drop-zone-error" role="alert">
          {failure}
        </div>
      )}
    </section>
  );
}
