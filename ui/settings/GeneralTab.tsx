// The General tab: theme, recording sounds, startup, history retention, software update and diagnostics.
import type { SettingsHook } from '../shared';
import { ErrorLine, Field, Line, Select, Toggle, saverOf, type SelectOption } from './controls';
import type { useAppUpdate } from './useAppUpdate';
import type { useDiagnosticsCopy } from './useDiagnosticsCopy';
import type { useStartupItem } from './useStartupItem';

const THEMES: SelectOption[] = [
  { value: 'system', label: 'System' },
  { value: 'light', label: 'Light' },
  { value: 'dark', label: 'Dark' },
];

const RETENTION: SelectOption[] = [
  { value: '', label: 'Forever' },
  { value: '7', label: '7 days' },
  { value: '30', label: '30 days' },
  { value: '90', label: '90 days' },
];

/** The retention choices; a stored value the list does not offer is shown as its own entry, not lost. */
export function retentionOptions(days: number | null): SelectOption[] {
  if (days === null || RETENTION.some((o) => o.value === String(days))) return RETENTION;
  return [...RETENTION, { value: String(days), label: `${days} ${days === 1 ? 'day' : 'days'}` }];
}

interface GeneralTabProps {
  hook: SettingsHook;
  startup: ReturnType<typeof useStartupItem>;
  update: ReturnType<typeof useAppUpdate>;
  diagnostics: ReturnType<typeof useDiagnosticsCopy>;
}

export function GeneralTab({ hook, startup, update, diagnostics }: GeneralTabProps) {
  const settings = hook.settings!;
  const { saving } = hook;
  const save = saverOf(hook);

  return (
    <section className="settings-section" aria-label="General">
      <Field label="Theme">
        <Select
          label="Theme"
          value={settings.theme}
          options={THEMES}
          disabled={saving}
          onChange={(theme) => save({ theme }, 'the theme')}
        />
      </Field>
      <Toggle
        title="Recording sounds"
        line="Play a sound when recording starts and stops."
        checked={settings.soundEnabled}
        disabled={saving}
        onChange={(soundEnabled) => save({ soundEnabled }, 'recording sounds')}
      />
      <div className="settings-field">
        <Toggle
          title="Open at system startup"
          line="Launch Tallowmere automatically when you sign in to your computer."
          checked={startup.shown}
          disabled={startup.busy || saving}
          onChange={(enabled) => void startup.toggle(enabled)}
        />
        {startup.error && <ErrorLine>{startup.error}</ErrorLine>}
      </div>
      <Field label="Keep history for">
        <Select
          label="Keep history for"
          value={settings.historyRetentionDays === null ? '' : String(settings.historyRetentionDays)}
          options={retentionOptions(settings.historyRetentionDays)}
          disabled={saving}
          chevron={false}
          onChange={(value) =>
            save({ historyRetentionDays: value === '' ? null : Number(value) }, 'the history retention')
          }
        />
      </Field>
      <Field label="Software update">
        <div className="settings-action-row">
          <Line>{update.text}</Line>
          {update.phase === 'available' ? (
            <button type="button" className="btn primary" onClick={() => void update.install()}>
              Download &amp; install
            </button>
          ) : (
            <button
              type="button"
              className="btn"
              disabled={update.phase === 'checking' || update.phase === 'downloading'}
              onClick={() => void update.check()}
            >
              Check for updates
            </button>
          )}
        </div>
      </Field>
      <Field label="Diagnostics">
        <div className="settings-action-row">
          <Line>Copy app and recent log details to attach to a bug report.</Line>
          <button type="button" className="btn" onClick={() => void diagnostics.copy()}>
            {diagnostics.label}
          </button>
        </div>
      </Field>
    </section>
  );
}
