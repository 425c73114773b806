// The Transcription tab: engine, languages, microphone and vocabulary.
import { LanguagePicker, type SettingsHook, type TranscriptionEngineStatus } from '../shared';
import { Field, Line, Select, Toggle, saverOf } from './controls';
import { VocabularyEditor } from './VocabularyEditor';

interface TranscriptionTabProps {
  hook: SettingsHook;
  engines: TranscriptionEngineStatus[];
  appleLanguages: string[] | null;
  inputDevices: string[];
}

export function TranscriptionTab({ hook, engines, appleLanguages, inputDevices }: TranscriptionTabProps) {
  const settings = hook.settings!;
  const { saving, updateSettings } = hook;
  const save = saverOf(hook);
  // Until the speech program's languages arrive, the pickers offer the whole table with the automatic entry.
  // The pickers wait for the save itself, so a refused one keeps their list open.
  const supportedCodes = appleLanguages ?? undefined;
  const current = engines.find((engine) => engine.id === settings.engine);

  return (
    <section className="settings-section" aria-label="Transcription">
      <Field label="Engine">
        <Select
          label="Engine"
          value={settings.engine}
          options={engines.map((engine) => ({
            value: engine.id,
            label: engine.isAvailable ? engine.label : `${engine.label} (Unavailable)`,
            disabled: !engine.isAvailable,
          }))}
          disabled={saving}
          onChange={(id) => {
            const chosen = engines.find((engine) => engine.id === id);
            if (saving || id === settings.engine || !chosen?.isAvailable) return;
            save({ engine: chosen.id as typeof settings.engine }, 'the engine');
          }}
        />
        {current?.unavailableReason && <Line>{current.unavailableReason}</Line>}
      </Field>
      <Field label="Primary language">
        <LanguagePicker
          value={settings.language}
          supportedCodes={supportedCodes}
          disabled={saving}
          onChange={(language) => updateSettings({ language })}
        />
      </Field>
      <Toggle
        title="Detect language automatically"
        line="Picks between your primary and second language per recording, so speaking either is transcribed correctly without switching."
        checked={settings.autoLanguageDetection}
        disabled={saving}
        onChange={(autoLanguageDetection) => save({ autoLanguageDetection }, 'language detection')}
      />
      {settings.autoLanguageDetection && (
        <Field label="Second language">
          <LanguagePicker
            value={settings.secondaryLanguage ?? 'en'}
            supportedCodes={supportedCodes}
            disabled={saving}
            onChange={(secondaryLanguage) => updateSettings({ secondaryLanguage })}
          />
          <Line>Defaults to English. Set this if you speak a different second language (e.g. French, German).</Line>
        </Field>
      )}
      {inputDevices.length > 0 && (
        <Field label="Microphone">
          <Select
            label="Microphone"
            value={settings.micDevice ?? ''}
            options={[
              { value: '', label: 'System Default' },
              ...inputDevices.map((name) => ({ value: name, label: name })),
            ]}
            disabled={saving}
            onChange={(name) => save({ micDevice: name === '' ? null : name }, 'the microphone')}
          />
        </Field>
      )}
      <VocabularyEditor vocabulary={settings.vocabulary} updateSettings={updateSettings} saving={saving} />
    </section>
  );
}
