// The wizard's permission rows: the microphone and accessibility, checked every 2 s while shown.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { invoke, useEvent } from '../shared/runtime';
import { useMounted } from '../shared/useLatest';

type MicState = 'undetermined' | 'granted' | 'denied';

const POLL_MS = 2000;

function quietly(cmd: string) {
  invoke(cmd).catch((error) => console.warn(`${cmd} failed:`, error));
}

export function PermissionsStep() {
  const [mic, setMic] = useState<MicState>('undetermined');
  const [accessibility, setAccessibility] = useState(false);
  const mounted = useMounted();

  // Failed checks leave the rows as they were.
  const check = useCallback(() => {
    invoke<MicState>('check_mic_permission').then(
      (answer) => mounted.current && setMic(answer),
      () => {},
    );
    invoke<boolean>('check_accessibility').then(
      (answer) => mounted.current && setAccessibility(answer),
      () => {},
    );
  }, [mounted]);

  useEffect(() => {
    check();
    const timer = setInterval(check, POLL_MS);
    return () => clearInterval(timer);
  }, [check]);

  useEvent<boolean>('mic-permission', (granted) => setMic(granted ? 'granted' : 'denied'));

  const micGranted = mic === 'granted';
  return (
    <div className="permission-rows">
      <PermissionRow id="microphone" granted={micGranted} sign="🎤" name="Microphone" line="Required to hear your voice.">
        {mic === 'undetermined' && (
          <button type="button" className="permission-button" onClick={() => quietly('request_mic_permission')}>
            Allow
          </button>
        )}
        {mic === 'denied' && (
          <button type="button" className="permission-button" onClick={() => quietly('open_microphone_settings')}>
            Open Settings
          </button>
        )}
      </PermissionRow>
      <PermissionRow id="accessibility" granted={accessibility} sign="⌨️" name="Accessibility" line="Lets Tallowmere paste text at your cursor.">
        {!accessibility && (
          <button type="button" className="permission-button" onClick={() => quietly('request_accessibility')}>
            Allow
          </button>
        )}
      </PermissionRow>
      <p className="permission-note">Without Accessibility, transcripts are copied to the clipboard instead.</p>
    </div>
  );
}

interface PermissionRowProps {
  id: string;
  granted: boolean;
  /** Shown until granted, then a tick. */
  sign: string;
  name: string;
  line: string;
  children?: ReactNode;
}

function PermissionRow({ id, granted, sign, name, line, children }: PermissionRowProps) {
  return (
    <div className={`permission-row${granted ? ' granted' : ''}`} data-testid={`permission-${id}`}>
      <span className="permission-sign" aria-hidden="true">
        {granted ? '✓' : sign}
      </span>
      <span className="permission-text">
        <span className="permission-name">{name}</span>
        <span className="permission-line">{line}</span>
      </span>
      {children}
    </div>
  );
}
