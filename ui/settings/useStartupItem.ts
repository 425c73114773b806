// "Open at system startup": shows the login item's real state and keeps launchAtLogin in step with it.
import { useCallback, useEffect, useState } from 'react';
import type { SettingsHook } from '../shared';
import { invoke } from '../shared/runtime';
import { useMounted, useRequestTokens } from '../shared/useLatest';

export function useStartupItem({ settings, updateSettings }: Pick<SettingsHook, 'settings' | 'updateSettings'>) {
  const [shown, setShown] = useState(settings?.launchAtLogin ?? false);
  const [busy, setBusy] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const checks = useRequestTokens();
  const mounted = useMounted();

  // Run at creation and after every replacement of the held record; a newer check makes older ones stale.
  useEffect(() => {
    if (!settings) return;
    const current = checks.begin();
    invoke<boolean>('get_autostart').then(
      async (registered) => {
        if (!current()) return;
        setShown(registered);
        if (registered !== settings.launchAtLogin) {
          try {
            await updateSettings({ launchAtLogin: registered });
          } catch (saveError) {
            console.warn('saving launchAtLogin failed:', saveError);
            if (current()) setError('Could not save startup preference.');
          }
        }
        if (mounted.current) setBusy(false);
      },
      (checkError) => {
        console.warn('get_autostart failed:', checkError);
        if (!current()) return;
        setError('Could not check startup setting.');
        setBusy(false);
      },
    );
  }, [settings, checks, mounted, updateSettings]);

  const toggle = useCallback(
    async (enabled: boolean) => {
      setBusy(true);
      setError(null);
      try {
        await invoke('set_autostart', { enabled });
      } catch (toggleError) {
        console.warn('set_autostart failed:', toggleError);
        if (mounted.current) {
          setError('Could not update startup setting.');
          setBusy(false);
        }
        return;
      }
      if (!mounted.current) return;
      setShown(enabled);
      try {
        await updateSettings({ launchAtLogin: enabled });
      } catch (saveError) {
        console.warn('saving launchAtLogin failed:', saveError);
        if (mounted.current) setError('Startup setting changed, but could not save the preference.');
      }
      if (mounted.current) setBusy(false);
    },
    [mounted, updateSettings],
  );

  return { shown, busy, error, toggle };
}
