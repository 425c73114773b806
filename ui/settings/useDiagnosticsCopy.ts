// "Copy diagnostics": the native report to the clipboard, with a status that falls back to idle after 2 s.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, writeClipboardText } from '../shared/runtime';
import { useMounted } from '../shared/useLatest';

export type DiagnosticsStatus = 'idle' | 'copied' | 'error';

const RESET_MS = 2000;

export const DIAGNOSTICS_LABELS: Record<DiagnosticsStatus, string> = {
  idle: 'Copy diagnostics',
  copied: 'Copied!',
  error: "Couldn't copy",
};

export function useDiagnosticsCopy() {
  const [status, setStatus] = useState<DiagnosticsStatus>('idle');
  const mounted = useMounted();
  const timers = useRef(new Set<number>());

  useEffect(() => {
    const pendingTimers = timers.current;
    return () => pendingTimers.forEach((t) => window.clearTimeout(t));
  }, []);

  const copy = useCallback(async () => {
    const timer = window.setTimeout(() => {
      timers.current.delete(timer);
      if (mounted.current) setStatus('idle');
    }, RESET_MS);
    timers.current.add(timer);
    try {
      const text = await invoke<string>('collect_diagnostics');
      await writeClipboardText(text);
      if (mounted.current) setStatus('copied');
    } catch (error) {
      console.warn('collect_diagnostics failed:', error);
      if (mounted.current) setStatus('error');
    }
  }, [mounted]);

  return { status, label: DIAGNOSTICS_LABELS[status], copy };
}
