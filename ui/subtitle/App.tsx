// The live-subtitle window: running captions of "You" and "Others", with translations, hints and errors.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { AppSettings, LiveSubtitleEvent } from '../shared';
import { invoke, useEvent } from '../shared/runtime';
import { useMounted } from '../shared/useLatest';
import { applySegment, applyTranslation, hintFor, type CaptionEntry } from './captions';

/** Within this distance of the bottom the view follows new captions. */
const FOLLOW_PX = 24;

const validSize = (settings: AppSettings | null | undefined): settings is AppSettings =>
  typeof settings?.subtitleFontSize === 'number' && Number.isFinite(settings.subtitleFontSize);

export function SubtitlePage() {
  const [entries, setEntries] = useState<readonly CaptionEntry[]>([]);
  const [hint, setHint] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [ended, setEnded] = useState(false);
  const [fontSize, setFontSize] = useState(20);
  const follow = useRef(true);
  const scroller = useRef<HTMLDivElement>(null);
  const mounted = useMounted();
  // The settings answer and a config event may come in either order; the one that comes last wins.
  const configSeen = useRef(false);

  useEffect(() => {
    invoke<AppSettings>('get_settings').then(
      (settings) => {
        if (mounted.current && !configSeen.current && validSize(settings)) setFontSize(settings.subtitleFontSize);
      },
      () => undefined,
    );
  }, [mounted]);

  useEvent<AppSettings>('live-subtitle-config', (settings) => {
    if (!validSize(settings)) return;
    configSeen.current = true;
    setFontSize(settings.subtitleFontSize);
  });

  useEvent<LiveSubtitleEvent>('live-subtitle', (payload) => {
    switch (payload?.type) {
      case 'segment':
        setEnded(false);
        setEntries((current) => applySegment(current, payload));
        break;
      case 'translation':
        setEntries((current) => applyTranslation(current, payload));
        break;
      case 'status':
        setHint(hintFor(payload.translationStatus));
        break;
      case 'error':
        setError(payload.message);
        break;
      case 'ended':
        setEnded(true);
        break;
    }
  });

  useLayoutEffect(() => {
    const area = scroller.current;
    if (area && follow.current) area.scrollTop = area.scrollHeight;
  }, [entries]);

  const onScroll = () => {
    const area = scroller.current;
    if (!area) return;
    follow.current = area.scrollHeight - area.scrollTop - area.clientHeight < FOLLOW_PX;
  };

  const waiting = entries.length === 0 && error === null && hint === null && !ended;
  return (
    <div className="subtitle-overlay" style={{ fontSize: `${fontSize}px` }}>
      <div className="subtitle-scroll" ref={scroller} onScroll={onScroll} data-testid="subtitle-scroll">
        {waiting && <p className="subtitle-note">Listening for system audio…</p>}
        {hint !== null && <p className="subtitle-note">{hint}</p>}
        {entries.map((entry, index) => (
          // Entries hold no state of their own, and ids may be of any JSON type: the position is the key.
          <div className="subtitle-entry" key={index}>
            <span className={`subtitle-speaker ${entry.source === 'mic' ? 'mic' : entry.source === 'system' ? 'system' : ''}`}>
              {entry.source === 'mic' ? 'You' : 'Others'}
            </span>
            <span className={entry.isFinal ? 'subtitle-text' : 'subtitle-text partial'}>{entry.text}</span>
            {entry.translation !== undefined && <span className="subtitle-translation">{entry.translation}</span>}
          </div>
        ))}
        {error !== null && <p className="subtitle-error">{error}</p>}
        {ended && entries.length > 0 && <p className="subtitle-note">Subtitles stopped.</p>}
      </div>
    </div>
  );
}
