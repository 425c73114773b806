// The software update of the settings window: check, download with progress, install and restart.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../shared/errors';
import { checkForUpdate, relaunch, type Update, type UpdateEvent } from '../shared/runtime';
import { useMounted } from '../shared/useLatest';

export type UpdatePhase = 'idle' | 'checking' | 'available' | 'up-to-date' | 'downloading' | 'ready' | 'error';

export interface UpdateState {
  phase: UpdatePhase;
  newVersion: string | null;
  progress: number;
  error: string | null;
}

export function updateText(state: UpdateState): string {
  switch (state.phase) {
    case 'idle':
      return '';
    case 'checking':
      return 'Checking for updates…';
    case 'available':
      return `Version ${state.newVersion} is available.`;
    case 'up-to-date':
      return 'Tallowmere is up to date.';
    case 'downloading':
      return `Downloading… ${Math.round(state.progress * 100)}%`;
    case 'ready':
      return 'Update ready — restarting…';
    case 'error':
      return "Couldn't check for updates (offline?).";
  }
}

export function useAppUpdate() {
  const [state, setState] = useState<UpdateState>({ phase: 'idle', newVersion: null, progress: 0, error: null });
  const pending = useRef<Update | null>(null);
  const mounted = useMounted();

  const update = useCallback(
    (change: Partial<UpdateState>) => {
      if (mounted.current) setState((s) => ({ ...s, ...change }));
    },
    [mounted],
  );

  const check = useCallback(async () => {
    setState((s) => ({ ...s, phase: 'checking', error: null }));
    try {
      const found = await checkForUpdate();
      if (found) {
        pending.current = found;
        update({ phase: 'available', newVersion: found.version, progress: 0 });
      } else {
        pending.current = null;
        update({ phase: 'up-to-date', newVersion: null, progress: 0 });
      }
    } catch (error) {
      update({ phase: 'error', newVersion: null, progress: 0, error: errorText(error) });
    }
  }, [update]);

  const install = useCallback(async () => {
    const handle = pending.current;
    if (!handle) return;
    setState((s) => ({ ...s, phase: 'downloading', progress: 0, error: null }));
    let received = 0;
    let total = 0;
    const onEvent = (event: UpdateEvent) => {
      if (event.event === 'Started') {
        total = event.data.contentLength ?? 0;
      } else if (event.event === 'Progress') {
        received += event.data.chunkLength;
        update({ progress: total > 0 ? received / total : 0 });
      } else if (event.event === 'Finished') {
        update({ phase: 'ready', progress: 1 });
      }
    };
    try {
      await handle.downloadAndInstall(onEvent);
      await relaunch();
    } catch (error) {
      update({ phase: 'error', error: errorText(error) });
    }
  }, [update]);

  useEffect(() => {
    void check();
  }, [check]);

  return { ...state, text: updateText(state), check, install };
}
