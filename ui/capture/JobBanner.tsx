// The banner that follows the transcription job, with its subtitle and video exports once it completed.
import { useState } from 'react';
import { dialog, invoke } from '../shared/runtime';
import { errorText } from '../shared/errors';
import { exportSubtitleToFile } from './exportHelpers';
import type { JobRecord } from './useTranscriptionJob';
import { VIDEO_EXTENSIONS } from './views';

export interface JobBannerProps {
  job: JobRecord;
  previewLines: string[];
  showVideoExport: boolean;
  onCancel(): Promise<void>;
  onDismiss(): void;
}

type VideoMode = 'soft' | 'hard';

function percent(progress: number | null): number {
  if (progress === null || !Number.isFinite(progress)) return 0;
  return Math.min(100, Math.max(0, Math.round(progress * 100)));
}

export function JobBanner({ job, previewLines, showVideoExport, onCancel, onDismiss }: JobBannerProps) {
  const [exportError, setExportError] = useState<string | null>(null);
  const [exportMessage, setExportMessage] = useState<string | null>(null);
  const running = job.status === 'running';
  const sessionId = job.status === 'completed' ? job.sessionId : null;

  const exportSubtitle = async (format: 'srt' | 'vtt') => {
    if (sessionId === null) return;
    setExportError(null);
    setExportMessage(null);
    try {
      if (await exportSubtitleToFile(sessionId, format)) setExportMessage('Subtitle exported.');
    } catch (error) {
      setExportError(errorText(error));
    }
  };

  const exportVideo = async (mode: VideoMode) => {
    if (sessionId === null) return;
    try {
      const input = await dialog.open({
        multiple: false,
        filters: [{ name: 'Video', extensions: VIDEO_EXTENSIONS.map((extension) => extension.slice(1)) }],
      });
      if (typeof input !== 'string' || input === '') return;
      const output = await dialog.save({
        defaultPath: `tallowmere-${mode === 'soft' ? 'softsub' : 'hardsub'}.mp4`,
        filters: [{ name: 'MP4 Video', extensions: ['mp4'] }],
      });
      if (typeof output !== 'string' || output === '') return;
      setExportError(null);
      setExportMessage(null);
      await invoke('export_subtitled_video_to_path', { id: sessionId, inputPath: input, outputPath: output, mode });
      setExportMessage('Video exported.');
    } catch (error) {
      setExportError(errorText(error));
    }
  };

  const cancel = () => {
    // A refused cancel changes nothing on screen: the job's next event tells what happened.
    onCancel().catch((error) => console.warn('cancel_transcription_job failed:', errorText(error)));
  };

  return (
    <section className={`job-banner ${job.status}`} aria-label="Transcription job">
      <div className="job-banner-text">
        <div className="job-banner-title">{job.label}</div>
        {job.message !== null && <div className="job-banner-message">{job.message}</div>}
        {running && (
          <>
            <div className="job-progress" aria-hidden="true">
              <div className="job-progress-fill" style={{ width: `${percent(job.progress)}%` }} />
            </div>
            {previewLines.length > 0 && (
              <div className="job-preview" aria-live="polite">
                {previewLines.map((line, index) => (
                  <div key={index} className={index === previewLines.length - 1 ? 'job-preview-line latest' : 'job-preview-line'}>
                    {line}
                  </div>
                ))}
              </div>
            )}
          </>
        )}
        {sessionId !== null && (
          <div className="job-exports">
            <button type="button" className="btn" onClick={() => void exportSubtitle('srt')}>SRT</button>
            <button type="button" className="btn" onClick={() => void exportSubtitle('vtt')}>VTT</button>
            {showVideoExport && (
              <>
                <button type="button" className="btn" onClick={() => void exportVideo('soft')}>Softsub</button>
                <button type="button" className="btn" onClick={() => void exportVideo('hard')}>Hardsub</button>
              </>
            )}
          </div>
        )}
        {exportError !== null && <div className="job-export-error" role="alert">{exportError}</div>}
        {exportMessage !== null && <div className="job-export-message" role="status">{exportMessage}</div>}
      </div>
      <div className="job-banner-actions">
        {running ? (
          <button type="button" className="btn" onClick={cancel}>Cancel</button>
        ) : (
          <button type="button" className="btn" onClick={onDismiss}>Dismiss</button>
        )}
      </div>
    </section>
  );
}
