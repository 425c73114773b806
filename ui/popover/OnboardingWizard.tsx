// The first-launch wizard: seven steps, each choice written to the settings at once.
import { useCallback, useEffect, useState } from 'react';
import {
  LanguagePicker,
  ModelCardList,
  ShortcutEditor,
  formatHotkey,
  type AppSettings,
  type ModelDownload,
  type ModelStatus,
} from '../shared';
import { invoke } from '../shared/runtime';
import { useMounted } from '../shared/useLatest';
import { PermissionsStep } from './PermissionsStep';
import trayIcon from './assets/tray-idle.png?inline';

export interface OnboardingWizardProps {
  settings: AppSettings;
  modelDownload: ModelDownload;
  saving: boolean;
  onUpdate: (partial: Partial<AppSettings>) => Promise<void>;
  onComplete: () => void;
}

const STEP_COUNT = 7;

const STEPS: readonly { title: string; text: string; centered?: boolean }[] = [
  {
    title: 'Tallowmere is in your menu bar',
    text: 'No window, no Dock icon — just a wick that listens whenever you need to dictate.',
    centered: true,
  },
  { title: 'Pick a speech model', text: 'Smaller models respond faster. Larger models are more accurate.' },
  {
    title: 'Choose a language',
    text: 'Auto-detect works for most people. Pick a language if you usually dictate in one language.',
  },
  {
    title: 'Set your shortcut',
    text: 'Keep the default shortcut or choose one that will not conflict with your other apps.',
  },
  {
    title: 'Start automatically?',
    text: 'Tallowmere runs in the background so it is always ready when you need it. Enable this to launch it automatically when you sign in.',
  },
  {
    title: 'Allow access',
    text: 'Tallowmere records only while you hold the shortcut, and audio never leaves this Mac.',
  },
  {
    title: "You're all set!",
    text: 'Hold the shortcut, speak, release — Tallowmere types the text right where your cursor is.',
    centered: true,
  },
];

/** Settings writes the wizard does not report: the control goes on showing the stored value. */
function unreported(error: unknown) {
  console.warn('update_settings failed:', error);
}

export function OnboardingWizard({ settings, modelDownload, saving, onUpdate, onComplete }: OnboardingWizardProps) {
  const [step, setStep] = useState(0);
  const [downloadedModels, setDownloadedModels] = useState<Record<string, boolean>>({});
  const mounted = useMounted();

  const refreshModelStatuses = useCallback(async () => {
    try {
      const statuses = await invoke<ModelStatus[]>('get_model_statuses');
      if (mounted.current) setDownloadedModels(Object.fromEntries(statuses.map((s) => [s.model, s.isDownloaded])));
    } catch (error) {
      console.warn('get_model_statuses failed:', error);
    }
  }, [mounted]);

  useEffect(() => {
    void refreshModelStatuses();
  }, [refreshModelStatuses, modelDownload.state]);

  const selectModel = (id: string) => {
    if (saving || id === settings.model || downloadedModels[id] !== true) return;
    onUpdate({ model: id }).catch(unreported);
  };

  const downloadModel = async (id: string) => {
    if (saving || modelDownload.state === 'downloading') return;
    if (!(await modelDownload.startDownload(id))) return;
    await refreshModelStatuses();
    await onUpdate({ model: id }).catch(unreported);
  };

  const setLaunchAtLogin = (enabled: boolean) => {
    invoke('set_autostart', { enabled }).catch((error) => console.warn('set_autostart failed:', error));
    onUpdate({ launchAtLogin: enabled }).catch(unreported);
  };

  const mayGoOn = step !== 1 || downloadedModels[settings.model] === true || modelDownload.state === 'done';
  const back = () => setStep((s) => Math.max(0, s - 1));
  const forward = () => setStep((s) => Math.min(STEP_COUNT - 1, s + 1));
  const keyCap = <kbd className="key-cap">{formatHotkey(settings.hotkey)}</kbd>;
  const { title, text, centered } = STEPS[step];

  return (
    <div className="wizard">
      <div className="wizard-progress" role="group" aria-label="Onboarding progress">
        <div className="wizard-dots">
          {STEPS.map((_, index) => (
            <span
              key={index}
              className={`wizard-dot${index === step ? ' active' : index < step ? ' done' : ''}`}
              aria-hidden="true"
            />
          ))}
        </div>
        <div className="wizard-step-count">
          Step {step + 1} of {STEP_COUNT}
        </div>
      </div>

      <section className={`wizard-step${centered ? ' centered' : ''}`} data-step={step}>
        {step === 0 && (
          <div className="wizard-icon-tile">
            <img src={trayIcon} width={34} height={34} alt="" />
          </div>
        )}
        <h1 className="wizard-title">{title}</h1>
        <p className="wizard-text">{text}</p>

        {step === 1 && (
          <ModelCardList
            selectedModel={settings.model}
            downloadedModels={downloadedModels}
            modelDownload={modelDownload}
            saving={saving}
            onSelect={selectModel}
            onDownload={(id) => void downloadModel(id)}
          />
        )}
        {step === 2 && (
          <LanguagePicker value={settings.language} disabled={saving} onChange={(code) => onUpdate({ language: code })} />
        )}
        {step === 3 && (
          <ShortcutEditor
            hotkey={settings.hotkey}
            disabled={saving}
            onChange={(hotkey) => onUpdate({ hotkey }).catch(unreported)}
          />
        )}
        {step === 4 && (
          <label className="wizard-check">
            <input
              type="checkbox"
              checked={settings.launchAtLogin}
              disabled={saving}
              onChange={(event) => setLaunchAtLogin(event.target.checked)}
            />
            Open at system startup
          </label>
        )}
        {step === 5 && <PermissionsStep />}
        {step === 6 && <p className="wizard-try">Try it: hold {keyCap} and say something.</p>}
      </section>

      <footer className="wizard-footer">
        {step >= 1 && (
          <button type="button" className="wizard-secondary" onClick={back}>
            Back
          </button>
        )}
        {step >= 2 && step <= 5 && (
          <button type="button" className="wizard-secondary" onClick={forward}>
            Skip
          </button>
        )}
        {step === 0 && (
          <button type="button" className="wizard-primary" onClick={forward}>
            Get started
          </button>
        )}
        {step >= 1 && step <= 5 && (
          <button type="button" className="wizard-primary" disabled={!mayGoOn} onClick={forward}>
            Next
          </button>
        )}
        {step === 6 && (
          <button type="button" className="wizard-primary" onClick={onComplete}>
            Got it
          </button>
        )}
      </footer>
    </div>
  );
}
