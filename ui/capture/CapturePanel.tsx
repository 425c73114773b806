// The Capture tab: choose the sources, start and stop a recording, follow its levels and what the sources report.
import { useEffect, useState, type ReactNode } from 'react';
import { Check, Microphone, SpeakerHigh } from '@phosphor-icons/react';
import { invoke, listen, subscribeWhileMounted, useEvent } from '../shared/runtime';
import { errorText } from '../shared/errors';
import { formatDuration } from '../shared/formatDuration';
import type {
  CaptureLevels,
  CaptureRecordingStatus,
  CaptureStartResult,
  LiveSubtitleEvent,
  SystemAudioStatus,
} from '../shared/records';

export type CaptureMode = 'both' | 'mic' | 'system';

export function modeFlags(mode: CaptureMode): { micOn: boolean; systemOn: boolean } {
  return { micOn: mode !== 'system', systemOn: mode !== 'mic' };
}

/** The mode after pressing one tile, or the same mode when that would leave no source on. */
export function toggleMode(mode: CaptureMode, tile: 'you' | 'others'): CaptureMode {
  let { micOn, systemOn } = modeFlags(mode);
  if (tile === 'you') micOn = !micOn;
  else systemOn = !systemOn;
  if (!micOn && !systemOn) return mode;
  return micOn && systemOn ? 'both' : micOn ? 'mic' : 'system';
}

/** The recording's start from its RFC 3339 text; now when it is missing or unreadable. */
export function parseStartedAt(text: string | null | undefined, now: number): number {
  if (typeof text !== 'string') return now;
  const parsed = Date.parse(text);
  return Number.isNaN(parsed) ? now : parsed;
}

export function elapsedSecondsSince(startedAt: number, now: number): number {
  return Math.max(0, Math.floor((now - startedAt) / 1000));
}

const SOURCE_TILES = [
  { tone: 'you', name: 'You', role: 'Microphone', icon: <Microphone size={18} />, field: 'mic', meterLabel: 'Microphone level' },
  { tone: 'others', name: 'Others', role: 'System audio', icon: <SpeakerHigh size={18} />, field: 'system', meterLabel: 'System audio level' },
] as const;

const UNAVAILABLE_NOTICE = 'System audio is unavailable — recording your microphone only.';

export function LevelMeter({ label, level, tone }: { label: string; level: number; tone: 'you' | 'others' }) {
  const value = Math.round(level * 100);
  const width = Math.min(100, Math.max(0, value));
  return (
    <div
      className={`level-meter ${tone}`}
      role="meter"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value}
    >
      <div className="level-meter-fill" style={{ width: `${width}%` }} />
    </div>
  );
}

interface SourceTileProps {
  tone: 'you' | 'others';
  name: string;
  role: string;
  icon: ReactNode;
  meterLabel: string;
  on: boolean;
  recording: boolean;
  locked: boolean;
  level: number;
  onToggle(): void;
}

export function SourceTile({ tone, name, role, icon, meterLabel, on, recording, locked, level, onToggle }: SourceTileProps) {
  return (
    <div className={`tile source-tile${on ? ' on' : ' off'}`}>
      <button type="button" className="source-tile-button" aria-pressed={on} disabled={locked} onClick={onToggle}>
        <span className="source-tile-icon" aria-hidden="true">{icon}</span>
        <span className="source-tile-names">
          <span className="source-tile-name">{name}</span>
          <span className="source-tile-role">{role}</span>
        </span>
        {recording && on ? (
          <span className="pill live-pill">
            <span className="dot live" aria-hidden="true" />
            Live
          </span>
        ) : on ? (
          <span className="source-tile-check" aria-hidden="true">
            <Check weight="bold" size={12} />
          </span>
        ) : null}
      </button>
      <LevelMeter label={meterLabel} level={level} tone={tone} />
    </div>
  );
}

export function CheckOption({ label, checked, disabled, onChange }: {
  label: string;
  checked: boolean;
  disabled: boolean;
  onChange(checked: boolean): void;
}) {
  return (
    <label className={`check-option${disabled ? ' disabled' : ''}`}>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(event) => onChange(event.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

export function CapturePanel({ canStart }: { canStart: boolean }) {
  const [mode, setMode] = useState<CaptureMode>('both');
  const [showSubtitles, setShowSubtitles] = useState(true);
  const [recording, setRecording] = useState(false);
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [elapsedSeconds, setElapsedSeconds] = useState(0);
  const [levels, setLevels] = useState<CaptureLevels | null>(null);
  const [systemAudioStatus, setSystemAudioStatus] = useState<SystemAudioStatus | null>(null);
  const [liveSubtitlesActive, setLiveSubtitlesActive] = useState(false);
  const [failureText, setErrorText] = useState<string | null>(null);
  const [noticeText, setNoticeText] = useState<string | null>(null);
  const [liveSubtitleError, setLiveSubtitleError] = useState<string | null>(null);

  const { micOn, systemOn } = modeFlags(mode);
  const locked = recording || liveSubtitlesActive;

  useEvent<LiveSubtitleEvent>('live-subtitle', (payload) => {
    const type = payload && typeof payload === 'object' ? payload.type : undefined;
    if (type === 'ended') setLiveSubtitlesActive(false);
    else if (type === 'error' && 'message' in payload && typeof payload.message === 'string' && payload.message !== '')
      setLiveSubtitleError(payload.message);
    else setLiveSubtitlesActive(true);
  });
  useEvent<string>('capture-error', (payload) => setErrorText(String(payload)));

  useEffect(() => {
    invoke<boolean>('get_live_subtitle_status').then(
      (active) => setLiveSubtitlesActive(active === true),
      () => setLiveSubtitlesActive(false),
    );
    invoke<CaptureRecordingStatus>('get_capture_recording_status').then(
      (status) => {
        if (status?.isRecording === true) {
          setStartedAt(parseStartedAt(status.micStartedAt, Date.now()));
          setRecording(true);
        }
      },
      (error) => setErrorText(errorText(error)),
    );
    invoke<SystemAudioStatus>('get_system_audio_capture_status').then(
      (status) => setSystemAudioStatus(status),
      (error) => setSystemAudioStatus({ available: false, status: 'unavailable', reason: errorText(error) }),
    );
  }, []);

  // Levels arrive only while recording; a stopped recording shows empty meters.
  useEffect(() => {
    if (!recording) return;
    const release = subscribeWhileMounted(() =>
      listen<CaptureLevels>('capture-level', (envelope) => setLevels(envelope.payload)),
    );
    return () => {
      release();
      setLevels(null);
    };
  }, [recording]);

  useEffect(() => {
    if (!recording || startedAt === null) return;
    const tick = () => setElapsedSeconds(elapsedSecondsSince(startedAt, Date.now()));
    tick();
    const timer = setInterval(tick, 500);
    return () => clearInterval(timer);
  }, [recording, startedAt]);

  const start = async () => {
    setErrorText(null);
    setNoticeText(null);
    try {
      const result = await invoke<CaptureStartResult>('start_capture_recording', { mode, showSubtitles });
      if (mode !== 'mic' && result?.systemAudioActive !== true) setNoticeText(UNAVAILABLE_NOTICE);
      setStartedAt(Date.now());
      setElapsedSeconds(0);
      setRecording(true);
    } catch (error) {
      setErrorText(errorText(error));
    }
  };

  const stop = async () => {
    setErrorText(null);
    setNoticeText(null);
    try {
      await invoke('stop_capture_recording');
      setRecording(false);
      setStartedAt(null);
    } catch (error) {
      setErrorText(errorText(error));
      // A failed stop may still have ended the recording in the native side: ask what it holds now.
      try {
        const status = await invoke<CaptureRecordingStatus>('get_capture_recording_status');
        if (status?.isRecording !== true) {
          setRecording(false);
          setStartedAt(null);
        }
      } catch {
        // The stop's own error is what the user needs to see.
      }
    }
  };

  const levelOf = (field: number | null | undefined, on: boolean) =>
    recording && on && typeof field === 'number' && Number.isFinite(field) ? field : 0;

  const reason = systemAudioStatus?.reason ? systemAudioStatus.reason : 'System audio capture is unavailable.';

  return (
    <div className="capture-panel">
      <div className="capture-status">
        <span className={recording ? 'dot live' : 'dot ok'} aria-hidden="true" />
        <span className="capture-status-label">{recording ? 'Recording' : 'Ready to capture'}</span>
        {recording && <span className="capture-timer">{formatDuration(elapsedSeconds)}</span>}
      </div>

      <div className="label">Capture sources</div>
      <div className="source-tiles" role="group" aria-label="Capture sources">
        {SOURCE_TILES.map((source) => {
          const on = source.tone === 'you' ? micOn : systemOn;
          return (
            <SourceTile
              key={source.tone}
              {...source}
              on={on}
              recording={recording}
              locked={locked}
              level={levelOf(levels?.[source.field], on)}
              onToggle={() => setMode((current) => toggleMode(current, source.tone))}
            />
          );
        })}
      </div>

      {micOn && systemOn && (
        <p className="capture-hint">
          <strong>Use earphones</strong> to keep your voice (You) and system audio (Others) cleanly separated. On
          speakers, your mic also picks up what you are listening to.
        </p>
      )}

      {systemAudioStatus !== null && systemAudioStatus.available === false && (
        <div className="notice warning">
          <SpeakerHigh className="notice-icon" size={18} />
          <div className="notice-body">
            <div className="notice-title">Screen Recording recommended</div>
            <div>{`${reason} You can still record your microphone only.`}</div>
            <button
              type="button"
              className="btn notice-action"
              onClick={() => void invoke('open_screen_recording_settings').catch(() => {})}
            >
              Open System Settings
            </button>
          </div>
        </div>
      )}

      {noticeText !== null && <div className="notice">{noticeText}</div>}
      {failureText !== null && <div className="notice error" role="alert">{failureText}</div>}
      {liveSubtitleError !== null && <div className="notice error" role="alert">{liveSubtitleError}</div>}

      <div className="capture-launch">
        <CheckOption label="Show live subtitles" checked={showSubtitles} disabled={recording} onChange={setShowSubtitles} />
        {recording ? (
          <button type="button" className="btn large live capture-main" onClick={() => void stop()}>
            Stop capture
          </button>
        ) : (
          <button type="button" className="btn large primary capture-main" disabled={!canStart} onClick={() => void start()}>
            Start capture
          </button>
        )}
      </div>
    </div>
  );
}
