// Shortcut texts ("ctrl+alt+d"): their display and how a key press becomes one.

export type Platform = 'macos' | 'linux' | 'other';

export function detectPlatform(): Platform {
  const text = `${navigator.platform ?? ''} ${navigator.userAgent ?? ''}`.toLowerCase();
  if (text.includes('mac')) return 'macos';
  if (text.includes('linux')) return 'linux';
  return 'other';
}

const MAC_MODIFIERS: Record<string, string> = { alt: '⌥', ctrl: '⌃', shift: '⇧', super: '⌘' };
const OTHER_MODIFIERS: Record<string, string> = { alt: 'Alt', ctrl: 'Ctrl', shift: 'Shift', super: 'Super' };
const NAMED_KEYS: Record<string, string> = {
  space: 'Space',
  arrowup: '↑',
  arrowdown: '↓',
  arrowleft: '←',
  arrowright: '→',
  enter: 'Enter',
  tab: 'Tab',
  backspace: 'Backspace',
  delete: 'Delete',
};

export function formatKey(token: string, platform: Platform = detectPlatform()): string {
  const modifier = (platform === 'macos' ? MAC_MODIFIERS : OTHER_MODIFIERS)[token];
  if (modifier) return modifier;
  const named = NAMED_KEYS[token];
  if (named) return named;
  if ([...token].length === 1) return token.toUpperCase();
  return token;
}

export function formatHotkey(hotkey: string, platform: Platform = detectPlatform()): string {
  return hotkey
    .split('+')
    .map((token) => formatKey(token, platform))
    .join(platform === 'macos' ? '' : '+');
}

const CODE_KEYS: Record<string, string> = {
  Space: 'space',
  Backspace: 'backspace',
  Delete: 'delete',
  Enter: 'enter',
  Tab: 'tab',
  ArrowUp: 'arrowup',
  ArrowDown: 'arrowdown',
  ArrowLeft: 'arrowleft',
  ArrowRight: 'arrowright',
};

/**
 * The key token of a key press, or null. The physical key code comes first, so that a letter held with
 * Option gives the letter itself rather than the character Option makes of it.
 */
export function shortcutKeyFromEvent(event: Pick<KeyboardEvent, 'code' | 'key'>): string | null {
  const { code, key } = event;
  if (code === 'Space') return 'space';
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1].toLowerCase();
  const digit = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (digit) return digit[1];
  if (code in CODE_KEYS) return CODE_KEYS[code];
  if (typeof key === 'string' && [...key].length === 1) return key.toLowerCase();
  return null;
}

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta']);

export type ShortcutKeyOutcome = { kind: 'cancel' } | { kind: 'ignore' } | { kind: 'shortcut'; hotkey: string };

/** What a key press means while a new shortcut is being captured. */
export function shortcutFromKeyDown(
  event: Pick<KeyboardEvent, 'code' | 'key' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>,
): ShortcutKeyOutcome {
  if (event.key === 'Escape') return { kind: 'cancel' };
  if (MODIFIER_KEYS.has(event.key)) return { kind: 'ignore' };
  const modifiers: string[] = [];
  if (event.ctrlKey) modifiers.push('ctrl');
  if (event.altKey) modifiers.push('alt');
  if (event.shiftKey) modifiers.push('shift');
  if (event.metaKey) modifiers.push('super');
  if (modifiers.length === 0) return { kind: 'ignore' };
  const key = shortcutKeyFromEvent(event);
  if (key === null) return { kind: 'ignore' };
  return { kind: 'shortcut', hotkey: [...modifiers, key].join('+') };
}
