// The form rows every settings tab is built from: a labelled field, a toggle row and a drop-down.
import type { ReactNode } from 'react';
import type { AppSettings, SettingsHook } from '../shared';

export function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="settings-field">
      <span className="settings-label">{label}</span>
      {children}
    </div>
  );
}

export function Line({ children }: { children: ReactNode }) {
  return <p className="settings-line">{children}</p>;
}

export function ErrorLine({ children }: { children: ReactNode }) {
  return (
    <p className="settings-error-line" role="alert">
      {children}
    </p>
  );
}

interface ToggleProps {
  title: string;
  line?: string;
  checked: boolean;
  disabled: boolean;
  onChange: (checked: boolean) => void;
  /** Draws the title as a field label (the quieter look of a few toggles). */
  quietTitle?: boolean;
}

export function Toggle({ title, line, checked, disabled, onChange, quietTitle = false }: ToggleProps) {
  return (
    <label className={`settings-toggle${disabled ? ' disabled' : ''}`}>
      <span className="settings-toggle-text">
        <span className={quietTitle ? 'settings-toggle-title quiet' : 'settings-toggle-title'}>{title}</span>
        {line && <span className="settings-line">{line}</span>}
      </span>
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange(event.target.checked)}
      />
    </label>
  );
}

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

interface SelectProps {
  label: string;
  value: string;
  options: readonly SelectOption[];
  disabled: boolean;
  onChange: (value: string) => void;
  /** Draws the "⌄" sign at the right edge. */
  chevron?: boolean;
}

export function Select({ label, value, options, disabled, onChange, chevron = true }: SelectProps) {
  return (
    <span className={`settings-select-wrap${disabled ? ' disabled' : ''}`}>
      <select
        className="settings-select"
        aria-label={label}
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
      >
        {options.map((option) => (
          <option key={option.value} value={option.value} disabled={option.disabled}>
            {option.label}
          </option>
        ))}
      </select>
      {chevron && (
        <span className="settings-select-chevron" aria-hidden="true">
          ⌄
        </span>
      )}
    </span>
  );
}

/** Saves are fire-and-forget from the controls: a refused save leaves the held record, so the control
 *  shows the stored value again; the reason goes to the console only. */
export function logFailedSave(what: string) {
  return (error: unknown) => console.warn(`saving ${what} failed:`, error);
}

/** The controls' save: one change merged into the held record, a failure only logged. */
export function saverOf(hook: Pick<SettingsHook, 'updateSettings'>) {
  return (partial: Partial<AppSettings>, what: string) => hook.updateSettings(partial).catch(logFailedSave(what));
}
