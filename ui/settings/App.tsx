// The settings window: a tab bar over a scrolling body; every control saves at once.
import { useState } from 'react';
import { useSettings } from '../shared';
import { SettingsForm } from './SettingsForm';
import { SETTINGS_TABS, type SettingsTab } from './tabs';

export function SettingsWindowPage() {
  const hook = useSettings();
  const [tab, setTab] = useState<SettingsTab>('general');

  return (
    <div className="settings-window">
      <nav className="settings-tabs" aria-label="Settings sections">
        {SETTINGS_TABS.map((entry) => (
          <button
            key={entry.id}
            type="button"
            className={`settings-tab${entry.id === tab ? ' active' : ''}`}
            aria-current={entry.id === tab ? 'page' : undefined}
            onClick={() => setTab(entry.id)}
          >
            {entry.label}
          </button>
        ))}
      </nav>
      <div className="settings-body">
        {hook.settings ? (
          <SettingsForm hook={hook} tab={tab} />
        ) : (
          hook.loadError !== null && (
            <div className="settings-error-card" role="alert">
              <p>Could not load settings: {hook.loadError}</p>
              <button type="button" onClick={() => void hook.reload()}>
                Retry
              </button>
            </div>
          )
        )}
      </div>
    </div>
  );
}
