// The Dictation tab: the push-to-talk shortcut, automatic pasting and the recording overlay.
import { ShortcutEditor, type SettingsHook } from '../shared';
import { Field, Toggle, saverOf } from './controls';

export function DictationTab({ hook }: { hook: SettingsHook }) {
  const settings = hook.settings!;
  const { saving } = hook;
  const save = saverOf(hook);

  return (
    <section className="settings-section" aria-label="Dictation">
      <Field label="Hotkey">
        <ShortcutEditor hotkey={settings.hotkey} disabled={saving} onChange={(hotkey) => save({ hotkey }, 'the shortcut')} />
      </Field>
      <Toggle
        title="Paste into active app"
        line="Insert transcribed text at the cursor automatically. Requires the Accessibility permission; falls back to the clipboard otherwise."
        checked={settings.autoPaste}
        disabled={saving}
        onChange={(autoPaste) => save({ autoPaste }, 'automatic pasting')}
      />
      <Toggle
        title="Show recording overlay"
        quietTitle
        checked={settings.showRecordingOverlay}
        disabled={saving}
        onChange={(showRecordingOverlay) => save({ showRecordingOverlay }, 'the recording overlay')}
      />
    </section>
  );
}
