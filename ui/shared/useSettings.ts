// The settings hook: the record as last read or written, and writes merged over a freshly read record.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from './errors';
import { invoke } from './runtime';
import type { AppSettings } from './records';
import { useMounted, useRequestTokens } from './useLatest';

export interface SettingsHook {
  settings: AppSettings | null;
  saving: boolean;
  loadError: string | null;
  reload: () => Promise<void>;
  updateSettings: (partial: Partial<AppSettings>) => Promise<void>;
}

export function useSettings(): SettingsHook {
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [saving, setSaving] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const held = useRef<AppSettings | null>(null);
  const mounted = useMounted();
  const reads = useRequestTokens();

  const store = useCallback((record: AppSettings) => {
    held.current = record;
    setSettings(record);
  }, []);

  const reload = useCallback(async () => {
    const current = reads.begin();
    try {
      const record = await invoke<AppSettings>('get_settings');
      if (!current()) return;
      store(record);
      setLoadError(null);
    } catch (error) {
      if (current()) setLoadError(errorText(error));
    }
  }, [reads, store]);

  // Every window writes the whole record; merging over the record this page read at load would put back
  // what other windows changed since (the overlay's position, the wizard's "Got it"). So the change is
  // merged over a record read just now.
  const updateSettings = useCallback(
    async (partial: Partial<AppSettings>) => {
      if (held.current === null) return;
      setSaving(true);
      try {
        const fresh = await invoke<AppSettings>('get_settings');
        const merged: AppSettings = { ...fresh, ...partial };
        await invoke('update_settings', { newSettings: merged });
        if (mounted.current) {
          reads.begin(); // a read that started before this write would bring back the old record
          store(merged);
        }
      } finally {
        if (mounted.current) setSaving(false);
      }
    },
    [mounted, reads, store],
  );

  useEffect(() => {
    void reload();
  }, [reload]);

  return { settings, saving, loadError, reload, updateSettings };
}
