// The application status: read on mount, after every change of the download state, and every 2 s while
// accessibility is not granted. The page stays loaded while the popover is hidden: the polling waits
// while it is, and showing it reads the status at once, then every 2 s again.
import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../shared/runtime';
import type { AppStatus, DownloadState } from '../shared';
import { useRequestTokens } from '../shared/useLatest';

const ACCESSIBILITY_POLL_MS = 2000;

export function useAppStatus(downloadState: DownloadState): AppStatus | null {
  const [status, setStatus] = useState<AppStatus | null>(null);
  const reads = useRequestTokens();

  const refresh = useCallback(async () => {
    const current = reads.begin();
    try {
      const answer = await invoke<AppStatus>('get_app_status');
      if (current()) setStatus(answer);
    } catch (error) {
      console.warn('get_app_status failed:', error);
    }
  }, [reads]);

  useEffect(() => {
    void refresh();
  }, [refresh, downloadState]);

  const waitingForAccessibility = status?.accessibilityGranted === false;
  useEffect(() => {
    if (!waitingForAccessibility) return;
    let timer: ReturnType<typeof setInterval> | null = null;
    const poll = () => {
      if (timer === null) timer = setInterval(() => void refresh(), ACCESSIBILITY_POLL_MS);
    };
    const stop = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
    };
    const changed = () => {
      if (document.visibilityState !== 'visible') return stop();
      if (timer === null) void refresh(); // shown again: read at once
      poll();
    };
    if (document.visibilityState === 'visible') poll();
    document.addEventListener('visibilitychange', changed);
    return () => {
      document.removeEventListener('visibilitychange', changed);
      stop();
    };
  }, [waitingForAccessibility, refresh]);

  return status;
}
