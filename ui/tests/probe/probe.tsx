// Test-only page: mounts one piece of the shared module (chosen by ?scenario=) under StrictMode and hands
// its hook results to the page tests through window.__probe. Never part of the shipped pages.
import '../../shared/styles/base.css';
import '../../shared/styles/popover.css';
import { useState } from 'react';
import * as runtime from '../../shared/runtime';
import { mountPage, useEvent, writeClipboardText } from '../../shared/runtime';
import { LanguagePicker, ModelCardList, ShortcutEditor, useModelDownload, useSettings } from '../../shared';

type Probe = Record<string, unknown>;
declare global {
  interface Window {
    __probe: Probe;
  }
}
window.__probe = { writeClipboardText, runtime };

const PANEL = { display: 'flex', flexDirection: 'column', gap: 14, padding: 16 } as const;

function Json({ value }: { value: unknown }) {
  return <pre data-testid="state">{JSON.stringify(value)}</pre>;
}

function SettingsProbe() {
  const hook = useSettings();
  window.__probe.settings = hook;
  return <Json value={{ settings: hook.settings, saving: hook.saving, loadError: hook.loadError }} />;
}

function DownloadProbe() {
  const download = useModelDownload();
  const params = new URLSearchParams(location.search);
  const [selected, setSelected] = useState(params.get('selected') ?? 'base');
  const downloadedModels = Object.fromEntries((params.get('downloaded') ?? 'base,tiny').split(',').map((id) => [id, true]));
  window.__probe.download = download;
  const { startDownload, cancelDownload, ...state } = download;
  return (
    <div style={PANEL}>
      <ModelCardList
        selectedModel={selected}
        downloadedModels={downloadedModels}
        modelDownload={download}
        saving={false}
        onSelect={setSelected}
        onDownload={(id) => void startDownload(id)}
      />
      <Json value={state} />
    </div>
  );
}

function Listener() {
  const [count, setCount] = useState(0);
  useEvent<unknown>('probe-event', () => setCount((c) => c + 1));
  return <span data-testid="received">{count}</span>;
}

function MountProbe() {
  const [mounted, setMounted] = useState(true);
  window.__probe.setMounted = setMounted;
  return <div>{mounted ? <Listener /> : <span data-testid="unmounted" />}</div>;
}

function PickerProbe() {
  const params = new URLSearchParams(location.search);
  const supported = params.get('supported');
  const [value, setValue] = useState<string | null>(params.get('value'));
  const [changes, setChanges] = useState<(string | null)[]>([]);
  window.__probe.failNextChange = false;
  return (
    <div style={PANEL}>
      <LanguagePicker
        value={value}
        supportedCodes={supported === null ? undefined : supported.split(',')}
        onChange={async (code) => {
          if (window.__probe.failNextChange) {
            window.__probe.failNextChange = false;
            throw 'could not save';
          }
          setChanges((c) => [...c, code]);
          setValue(code);
        }}
      />
      <Json value={{ value, changes }} />
      <button type="button" data-testid="elsewhere">
        elsewhere
      </button>
    </div>
  );
}

function ShortcutProbe() {
  const [hotkey, setHotkey] = useState('alt+d');
  return (
    <div style={PANEL}>
      <ShortcutEditor hotkey={hotkey} onChange={setHotkey} />
      <Json value={{ hotkey }} />
      <button type="button" data-testid="elsewhere">
        elsewhere
      </button>
    </div>
  );
}

const SCENARIOS: Record<string, () => React.JSX.Element> = {
  settings: SettingsProbe,
  download: DownloadProbe,
  mount: MountProbe,
  picker: PickerProbe,
  shortcut: ShortcutProbe,
  empty: () => <div />,
};
const Scenario = SCENARIOS[new URLSearchParams(location.search).get('scenario') ?? 'empty'] ?? SCENARIOS.empty;
mountPage(<Scenario />);
