// The popover under the tray icon: dictation status, set-up banners, launchers and the last result; on the
// first launch the wizard in their place.
import { useEffect } from 'react';
import { formatDuration, useModelDownload, useSettings } from '../shared';
import { currentWindow, invoke, useWindowFocus } from '../shared/runtime';
import { MainPanel } from './MainPanel';
import { OnboardingWizard } from './OnboardingWizard';
import { useAppStatus } from './useAppStatus';
import { useDictationState, type DictationPhase } from './useDictationState';

const MAIN_SIZE = { width: 320, height: 400 };
const WIZARD_SIZE = { width: 360, height: 560 };

const PHASE_LABELS: Record<DictationPhase, string> = {
  idle: 'Ready',
  recording: 'Recording...',
  transcribing: 'Transcribing...',
  error: 'Error',
};

function hide() {
  currentWindow.hide().catch((error) => console.warn('hiding the popover failed:', error));
}

/** Opens a window from the footer and hides the popover at once, without waiting for the window. */
function openAndHide(cmd: string, args?: Record<string, unknown>) {
  invoke(cmd, args).catch((error) => console.warn(`${cmd} failed:`, error));
  hide();
}

export function App() {
  const { settings, saving, loadError, reload, updateSettings } = useSettings();
  const modelDownload = useModelDownload();
  const dictation = useDictationState();
  const appStatus = useAppStatus(modelDownload.state);

  // The first launch shows the wizard in place of the main panel.
  const firstLaunch = settings?.firstLaunch === true;

  // The page stays loaded while the popover is hidden, and the settings window may change the shortcut
  // meanwhile: each showing reads the settings again, so that the instruction names the current one.
  useEffect(() => {
    const shown = () => {
      if (document.visibilityState === 'visible') void reload();
    };
    document.addEventListener('visibilitychange', shown);
    return () => document.removeEventListener('visibilitychange', shown);
  }, [reload]);

  // Focus loss hides the popover, except in the wizard or during a download: both read when the focus goes.
  // Focus gained is the popover being shown (or brought forward): read the settings again, as above.
  useWindowFocus((focused) => {
    if (focused) {
      void reload();
      return;
    }
    if (firstLaunch || modelDownload.state === 'downloading') return;
    hide();
  });

  useEffect(() => {
    if (!firstLaunch) return;
    currentWindow.setSize(WIZARD_SIZE.width, WIZARD_SIZE.height).catch((error) => console.warn('resizing failed:', error));
    currentWindow.setAlwaysOnTop(false).catch((error) => console.warn('always-on-top failed:', error));
  }, [firstLaunch]);

  const completeWizard = () => {
    // A failed write keeps firstLaunch true, and with it the wizard on its last step.
    updateSettings({ firstLaunch: false }).catch((error) => console.warn('completing the first launch failed:', error));
    currentWindow.setSize(MAIN_SIZE.width, MAIN_SIZE.height).catch((error) => console.warn('resizing failed:', error));
  };

  if (firstLaunch && settings) {
    return (
      <div className="popover">
        <div className="popover-body wizard-body">
          <OnboardingWizard
            settings={settings}
            modelDownload={modelDownload}
            saving={saving}
            onUpdate={updateSettings}
            onComplete={completeWizard}
          />
        </div>
      </div>
    );
  }

  const { phase } = dictation;
  return (
    <div className="popover">
      <header className="popover-header">
        <span className={`status-dot ${phase}`} data-testid="status-dot" />
        <span className="status-label" data-testid="status-label">
          {PHASE_LABELS[phase]}
          {phase === 'recording' && (
            <>
              {' '}
              <span className="status-timer" data-testid="status-timer">
                {formatDuration(dictation.recordingSeconds)}
              </span>
            </>
          )}
        </span>
        {phase === 'transcribing' && <span className="spinner" aria-hidden="true" />}
        <button type="button" className="close-button" aria-label="Close popover" onClick={hide}>
          ×
        </button>
      </header>

      <div className="popover-body">
        {loadError !== null && settings === null && (
          <div className="error-card settings-error" role="alert">
            <span>Could not load settings: {loadError}</span>
            <button type="button" className="action-button" onClick={() => void reload()}>
              Retry
            </button>
          </div>
        )}
        <MainPanel
          appStatus={appStatus}
          dictation={dictation}
          modelDownload={modelDownload}
          model={settings?.model ?? 'base'}
          hotkey={settings?.hotkey ?? 'alt+d'}
        />
      </div>

      <footer className="popover-footer">
        <button type="button" className="footer-button" onClick={() => openAndHide('open_settings_window')}>
          Settings
        </button>
        <button type="button" className="footer-button" onClick={() => openAndHide('open_capture_window', { view: 'history' })}>
          History
        </button>
        <span className="footer-spacer" />
        <button type="button" className="footer-button quit" onClick={() => invoke('quit_app').catch((error) => console.warn('quit_app failed:', error))}>
          Quit
        </button>
      </footer>
    </div>
  );
}
