// The Subtitles tab: translation of live subtitles with its readiness hint, font size and position.
import { useEffect, useState } from 'react';
import { LanguagePicker, type SettingsHook, type TranslationStatus } from '../shared';
import { invoke } from '../shared/runtime';
import { Field, Line, Select, Toggle, saverOf } from './controls';

/** The languages live subtitles can be translated into. */
export const TRANSLATION_TARGETS = [
  'ar', 'zh', 'nl', 'en', 'fr', 'de', 'hi', 'id', 'it', 'ja', 'ko', 'pl', 'pt', 'ru', 'es', 'th', 'tr', 'uk', 'vi',
] as const;

const POSITIONS = [
  { value: 'bottom', label: 'Bottom' },
  { value: 'top', label: 'Top' },
];

export function SubtitleSettings({ hook }: { hook: SettingsHook }) {
  const settings = hook.settings!;
  const { saving } = hook;
  const save = saverOf(hook);

  const [status, setStatus] = useState<TranslationStatus | null>(null);
  // The slider follows the held size whenever that changes; set while rendering, so a key pressed
  // right after a save moves on from the new value.
  const [slider, setSlider] = useState(settings.subtitleFontSize);
  const [heldSize, setHeldSize] = useState(settings.subtitleFontSize);
  if (heldSize !== settings.subtitleFontSize) {
    setHeldSize(settings.subtitleFontSize);
    setSlider(settings.subtitleFontSize);
  }

  const target = settings.subtitleTargetLanguage;
  const active = settings.subtitleTranslationEnabled && target !== null;
  const source = settings.language;

  // Fetched when the tab is shown and whenever an input changes; an answer for older inputs, or after the tab
  // closed, is dropped.
  useEffect(() => {
    if (!active) return;
    let valid = true;
    invoke<TranslationStatus>('get_translation_status', { target, source }).then(
      (answer) => {
        if (valid) setStatus(answer);
      },
      (error) => {
        console.warn('get_translation_status failed:', error);
        if (valid) setStatus(null);
      },
    );
    return () => {
      valid = false;
    };
  }, [active, target, source]);

  const shown = active && status !== null && status.target === target ? status.status : null;
  // The slider's own value, not the rendered state, so a release in the same task as the last move saves it.
  const saveFontSize = (element: HTMLInputElement) =>
    save({ subtitleFontSize: Number(element.value) }, 'the subtitle font size');

  return (
    <section className="settings-section" aria-label="Subtitles">
      <Toggle
        title="Translate subtitles"
        line="On-device translation. Applies when subtitles are next started."
        checked={settings.subtitleTranslationEnabled}
        disabled={saving}
        onChange={(subtitleTranslationEnabled) => save({ subtitleTranslationEnabled }, 'subtitle translation')}
      />
      {settings.subtitleTranslationEnabled && (
        <Field label="Translate to">
          <LanguagePicker
            value={target}
            supportedCodes={TRANSLATION_TARGETS}
            disabled={saving}
            onChange={(code) => hook.updateSettings({ subtitleTargetLanguage: code })}
          />
          {shown === 'needsDownload' && (
            <Line>
              The translation model is not downloaded yet.{' '}
              <button
                type="button"
                className="settings-link"
                onClick={() => {
                  invoke('open_translation_settings').catch(() => undefined);
                }}
              >
                Open System Settings
              </button>
            </Line>
          )}
          {shown === 'unsupported' && <Line>This language pair is not supported for on-device translation.</Line>}
        </Field>
      )}
      <Field label="Subtitle font size">
        <Line>{slider}px</Line>
        <input
          className="settings-slider"
          type="range"
          min={14}
          max={36}
          step={1}
          aria-label="Subtitle font size"
          value={slider}
          onChange={(event) => setSlider(Number(event.target.value))}
          onPointerUp={(event) => saveFontSize(event.currentTarget)}
          onKeyUp={(event) => saveFontSize(event.currentTarget)}
        />
      </Field>
      <Field label="Subtitle position">
        <Select
          label="Subtitle position"
          value={settings.subtitlePosition}
          options={POSITIONS}
          disabled={saving}
          onChange={(subtitlePosition) => save({ subtitlePosition }, 'the subtitle position')}
        />
      </Field>
    </section>
  );
}
