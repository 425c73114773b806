// Shows the dictation shortcut and captures a new one from the keyboard.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { formatHotkey, shortcutFromKeyDown } from './hotkey';

export interface ShortcutEditorProps {
  hotkey: string;
  disabled?: boolean;
  onChange: (hotkey: string) => void;
}

export function ShortcutEditor({ hotkey, disabled = false, onChange }: ShortcutEditorProps) {
  const [capturing, setCapturing] = useState(false);
  const field = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (capturing) field.current?.focus();
  }, [capturing]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    event.preventDefault();
    event.stopPropagation();
    const outcome = shortcutFromKeyDown(event);
    if (outcome.kind === 'cancel') setCapturing(false);
    if (outcome.kind === 'shortcut') {
      setCapturing(false);
      onChange(outcome.hotkey);
    }
  };

  if (capturing) {
    return (
      <div
        ref={field}
        className="shortcut-capture"
        tabIndex={0}
        role="textbox"
        aria-label="Press new shortcut"
        onKeyDown={onKeyDown}
        onBlur={() => setCapturing(false)}
      >
        <span className="shortcut-capture-dot" />
        Press new shortcut...
      </div>
    );
  }
  return (
    <div className="shortcut-display">
      <span className="shortcut-keys">{formatHotkey(hotkey)}</span>
      <button type="button" className="shortcut-edit" disabled={disabled} onClick={() => setCapturing(true)}>
        Edit
      </button>
    </div>
  );
}
