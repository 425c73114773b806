// The capture window: the Capture, Import file and History tabs, the model and recovery notices and the job banner.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { ClockCounterClockwise, FileArrowUp, UploadSimple, Waveform } from '@phosphor-icons/react';
import { invoke, useEvent } from '../shared/runtime';
import { useRequestTokens } from '../shared/useLatest';
import type { AppStatus } from '../shared/records';
import { CapturePanel } from './CapturePanel';
import { ImportPanel } from './ImportPanel';
import { JobBanner } from './JobBanner';
import { RecoveryNotice } from './RecoveryNotice';
import { HistoryBrowser } from './history/HistoryBrowser';
import { useTranscriptionJob } from './useTranscriptionJob';
import { CAPTURE_VIEWS, normalizeView, type CaptureView } from './views';

const TAB_ICONS: Record<CaptureView, ReactNode> = {
  capture: <Waveform size={16} />,
  import: <FileArrowUp size={16} />,
  history: <ClockCounterClockwise size={16} />,
};

function initialView(): CaptureView {
  return normalizeView(new URLSearchParams(window.location.search).get('view'));
}

export function CaptureWindowPage() {
  const [view, setView] = useState<CaptureView>(initialView);
  const [modelLoaded, setModelLoaded] = useState(true);
  const [videoImportJobId, setVideoImportJobId] = useState<string | null>(null);
  const [ffmpegAvailable, setFfmpegAvailable] = useState(false);
  const transcription = useTranscriptionJob();
  const { job, previewLines, generation, cancel, clear } = transcription;
  const jobRunning = job !== null && job.status === 'running';
  const statusTokens = useRequestTokens();

  useEvent<unknown>('capture:set-view', (payload) => setView(normalizeView(payload)));

  useEffect(() => {
    invoke<boolean>('is_ffmpeg_available').then(
      (available) => setFfmpegAvailable(available === true),
      () => setFfmpegAvailable(false),
    );
  }, []);

  // The model may have been loaded by a job or elsewhere: read the status again whenever the job's status moves.
  const jobStatus = job?.status ?? null;
  useEffect(() => {
    const current = statusTokens.begin();
    invoke<AppStatus>('get_app_status').then(
      (status) => {
        if (current() && typeof status?.modelLoaded === 'boolean') setModelLoaded(status.modelLoaded);
      },
      () => {},
    );
  }, [jobStatus, statusTokens]);

  const onImported = useCallback((jobId: string, isVideo: boolean) => {
    setVideoImportJobId(isVideo ? jobId : null);
  }, []);

  const showVideoExport = ffmpegAvailable && job !== null && job.id === videoImportJobId;
  const ready = modelLoaded && !jobRunning;

  return (
    <div className="capture-window">
      <div className="capture-tabbar">
        <div className="tabs" role="tablist" aria-label="Capture window mode">
          {CAPTURE_VIEWS.map((tab) => (
            <button
              key={tab.id}
              type="button"
              role="tab"
              id={`capture-tab-${tab.id}`}
              aria-selected={view === tab.id}
              aria-controls="capture-tabpanel"
              className={view === tab.id ? 'tab active' : 'tab'}
              onClick={() => setView(tab.id)}
            >
              {TAB_ICONS[tab.id]}
              <span>{tab.label}</span>
            </button>
          ))}
        </div>
      </div>
      <div
        className={view === 'history' ? 'capture-body history' : 'capture-body'}
        role="tabpanel"
        id="capture-tabpanel"
        aria-labelledby={`capture-tab-${view}`}
      >
        {view === 'history' ? (
          <HistoryBrowser />
        ) : (
          <div className="capture-column">
            {!modelLoaded && (
              <div className="notice info">
                <UploadSimple className="notice-icon" size={18} />
                <div>A Whisper model is required. Download it from the menu bar panel (Settings).</div>
              </div>
            )}
            <RecoveryNotice />
            {view === 'capture' && <CapturePanel canStart={ready} />}
            {view === 'import' && <ImportPanel canImport={ready} onImported={onImported} />}
            {job !== null && (
              <JobBanner
                key={generation}
                job={job}
                previewLines={previewLines}
                showVideoExport={showVideoExport}
                onCancel={cancel}
                onDismiss={clear}
              />
            )}
          </div>
        )}
      </div>
    </div>
  );
}
