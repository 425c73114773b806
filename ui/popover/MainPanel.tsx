// The popover's usual content: set-up banners, how to dictate, the launchers and the last result.
import { MODEL_SIZE_LABELS, formatHotkey, type AppStatus, type ModelDownload } from '../shared';
import { detectPlatform } from '../shared/hotkey';
import { invoke } from '../shared/runtime';
import type { DictationState } from './useDictationState';

export interface MainPanelProps {
  appStatus: AppStatus | null;
  dictation: DictationState;
  modelDownload: ModelDownload;
  /** The settings' model, "base" until the settings are loaded. */
  model: string;
  /** The settings' shortcut, "alt+d" until the settings are loaded. */
  hotkey: string;
}

function openCapture(view: 'capture' | 'import') {
  invoke('open_capture_window', { view }).catch((error) => console.warn('open_capture_window failed:', error));
}

// No settings panel holds the grant on Linux: it is switching the accessibility bus on, which the
// button does itself, as the wizard's permission step does; the status poll then sees it.
const GRANTS_HERE = detectPlatform() === 'linux';
const ACCESSIBILITY_ACTION = GRANTS_HERE
  ? { command: 'request_accessibility', label: 'Allow' }
  : { command: 'open_accessibility_settings', label: 'Open System Settings' };

function grantAccessibility() {
  const { command } = ACCESSIBILITY_ACTION;
  invoke(command).catch((error) => console.warn(`${command} failed:`, error));
}

export function MainPanel({ appStatus, dictation, modelDownload, model, hotkey }: MainPanelProps) {
  const sizeText = (MODEL_SIZE_LABELS as Record<string, string>)[model] ?? '142 MB';
  const { state } = modelDownload;
  return (
    <>
      {appStatus && !appStatus.accessibilityGranted && (
        <section className="setup-banner" data-testid="accessibility-banner">
          <div className="setup-banner-title">Accessibility required</div>
          <p className="setup-banner-line">⚠ Grant Accessibility permission to let Tallowmere work with other apps.</p>
          <div className="setup-banner-actions">
            <button type="button" className="action-button" onClick={grantAccessibility}>
              {ACCESSIBILITY_ACTION.label}
            </button>
          </div>
        </section>
      )}

      {appStatus && !appStatus.modelLoaded && state !== 'done' && (
        <section className="setup-banner" data-testid="model-banner">
          <div className="setup-banner-title">Model download needed</div>
          {state === 'idle' && (
            <>
              <p className="setup-banner-line">
                Whisper <strong>{model}</strong> ({sizeText}) is required for transcription.
              </p>
              <div className="setup-banner-actions">
                <button type="button" className="download-button" onClick={() => void modelDownload.startDownload(model)}>
                  Download
                </button>
              </div>
            </>
          )}
          {state === 'downloading' && (
            <>
              <p className="setup-banner-line download-progress-text">
                {Math.round(modelDownload.progress)}% — {modelDownload.downloaded} of {sizeText}
              </p>
              <div className="progress-bar" role="progressbar" aria-label="Model download" aria-valuenow={Math.round(modelDownload.progress)} aria-valuemin={0} aria-valuemax={100}>
                <div className="progress-bar-fill" style={{ width: `${modelDownload.progress}%` }} />
              </div>
              <div className="setup-banner-actions">
                <button type="button" className="action-button" onClick={() => void modelDownload.cancelDownload()}>
                  Cancel
                </button>
              </div>
            </>
          )}
          {state === 'error' && (
            <>
              <p className="setup-banner-line banner-error">{modelDownload.errorMsg || 'Download failed.'}</p>
              <div className="setup-banner-actions">
                <button type="button" className="download-button" onClick={() => void modelDownload.startDownload(model)}>
                  Retry
                </button>
              </div>
            </>
          )}
        </section>
      )}

      {dictation.outputStatus === 'copiedToClipboard' && (
        <div className="clipboard-banner" role="status">
          Text copied to clipboard
        </div>
      )}

      <p className="instruction">
        Hold <kbd className="key-cap">{formatHotkey(hotkey)}</kbd> to dictate
      </p>

      <div className="launchers">
        <button type="button" className="launcher" onClick={() => openCapture('capture')}>
          Open Capture
        </button>
        <button type="button" className="launcher" onClick={() => openCapture('import')}>
          Import File
        </button>
      </div>

      {dictation.lastText && (
        <section className="result-card" data-testid="result-card">
          <div className="result-caption">Last result</div>
          <p className="result-text">{dictation.lastText}</p>
        </section>
      )}

      {dictation.lastError !== null && dictation.phase === 'error' && (
        <div className="error-card" role="alert" data-testid="dictation-error">
          {dictation.lastError}
        </div>
      )}
    </>
  );
}
