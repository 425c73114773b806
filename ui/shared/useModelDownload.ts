// The model download hook: one download started from this page, and the progress every window hears.
import { useCallback, useState } from 'react';
import { errorText } from './errors';
import { formatBytes } from './formatBytes';
import { invoke, useEvent } from './runtime';
import type { ModelDownloadProgress } from './records';
import { useRequestTokens } from './useLatest';

export type DownloadState = 'idle' | 'downloading' | 'done' | 'error';

export interface ModelDownload {
  state: DownloadState;
  activeModel: string | null;
  progress: number;
  downloaded: string;
  errorMsg: string | null;
  startDownload: (modelId: string) => Promise<boolean>;
  cancelDownload: () => Promise<void>;
}

export function useModelDownload(): ModelDownload {
  const [state, setState] = useState<DownloadState>('idle');
  const [activeModel, setActiveModel] = useState<string | null>(null);
  const [progress, setProgress] = useState(0);
  const [downloaded, setDownloaded] = useState('0 MB');
  const [errorMsg, setErrorMsg] = useState<string | null>(null);
  const downloads = useRequestTokens();

  // Progress of any download reaches every window; the payload's model is not looked at.
  useEvent<ModelDownloadProgress>('model-download-progress', (payload) => {
    setProgress(payload.fraction * 100);
    setDownloaded(formatBytes(payload.downloaded));
    if (payload.done) setState('done');
  });

  const startDownload = useCallback(
    async (modelId: string) => {
      const current = downloads.begin();
      setActiveModel(modelId);
      setState('downloading');
      setProgress(0);
      setDownloaded('0 MB');
      setErrorMsg(null);
      try {
        await invoke('download_model_cmd', { modelName: modelId });
        if (current()) setState('done');
        return true;
      } catch (error) {
        const text = errorText(error);
        if (current()) {
          if (text.includes('Download cancelled')) {
            setState('idle');
          } else {
            setState('error');
            setErrorMsg(text);
          }
        }
        return false;
      }
    },
    [downloads],
  );

  const cancelDownload = useCallback(async () => {
    await invoke('cancel_model_download');
  }, []);

  return { state, activeModel, progress, downloaded, errorMsg, startDownload, cancelDownload };
}
