// The body of the settings window: created once the settings are held, it keeps its loads and checks
// across tab switches.
import { useEffect, useState } from 'react';
import type { SettingsHook, TranscriptionEngineStatus } from '../shared';
import { invoke } from '../shared/runtime';
import { useMounted } from '../shared/useLatest';
import { DictationTab } from './DictationTab';
import { GeneralTab } from './GeneralTab';
import { SubtitleSettings } from './SubtitleSettings';
import { TranscriptionTab } from './TranscriptionTab';
import type { SettingsTab } from './tabs';
import { useAppUpdate } from './useAppUpdate';
import { useDiagnosticsCopy } from './useDiagnosticsCopy';
import { useStartupItem } from './useStartupItem';

/** Starts one of the creation-time loads; a failure leaves the initial value and is logged. */
function useLoad<T>(cmd: string, initial: T): T {
  const [value, setValue] = useState<T>(initial);
  const mounted = useMounted();
  useEffect(() => {
    invoke<T>(cmd).then(
      (result) => {
        if (mounted.current) setValue(result);
      },
      (error) => console.warn(`${cmd} failed:`, error),
    );
  }, [cmd, mounted]);
  return value;
}

export function SettingsForm({ hook, tab }: { hook: SettingsHook; tab: SettingsTab }) {
  const inputDevices = useLoad<string[]>('get_input_devices', []);
  const engines = useLoad<TranscriptionEngineStatus[]>('get_transcription_engines', []);
  const appleLanguages = useLoad<string[] | null>('get_apple_supported_languages', null);
  const startup = useStartupItem(hook);
  const update = useAppUpdate();
  const diagnostics = useDiagnosticsCopy();

  return (
    <>
      {tab === 'general' && <GeneralTab hook={hook} startup={startup} update={update} diagnostics={diagnostics} />}
      {tab === 'transcription' && (
        <TranscriptionTab hook={hook} engines={engines} appleLanguages={appleLanguages} inputDevices={inputDevices} />
      )}
      {tab === 'dictation' && <DictationTab hook={hook} />}
      {tab === 'subtitles' && <SubtitleSettings hook={hook} />}
      {hook.saving && <p className="settings-saving">Saving...</p>}
    </>
  );
}
