import { afterEach, describe, expect, it, vi } from 'vitest';
import { detectPlatform, formatHotkey, shortcutFromKeyDown, shortcutKeyFromEvent } from '../../shared/hotkey';

describe('formatHotkey', () => {
  it.each([
    ['alt+d', '⌥D', 'Alt+D'],
    ['ctrl+shift+space', '⌃⇧Space', 'Ctrl+Shift+Space'],
    ['super+arrowup', '⌘↑', 'Super+↑'],
    ['ctrl+alt+enter', '⌃⌥Enter', 'Ctrl+Alt+Enter'],
    ['alt+backspace', '⌥Backspace', 'Alt+Backspace'],
    ['shift+super+1', '⇧⌘1', 'Shift+Super+1'],
    ['alt+é', '⌥É', 'Alt+É'],
    ['alt+f13', '⌥f13', 'Alt+f13'],
  ])('%s is %s on macOS and %s elsewhere', (hotkey, mac, other) => {
    expect(formatHotkey(hotkey, 'macos')).toBe(mac);
    expect(formatHotkey(hotkey, 'linux')).toBe(other);
    expect(formatHotkey(hotkey, 'other')).toBe(other);
  });
});

describe('detectPlatform', () => {
  afterEach(() => vi.unstubAllGlobals());
  it.each([
    ['MacIntel', 'Mozilla/5.0 (Macintosh)', 'macos'],
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
    ['Win32', 'Mozilla/5.0 (Windows NT 10.0)', 'other'],
  ])('%s is %s', (platform, userAgent, expected) => {
    vi.stubGlobal('navigator', { platform, userAgent });
    expect(detectPlatform()).toBe(expected);
  });
});

describe('shortcutKeyFromEvent', () => {
  it.each([
    [{ code: 'Space', key: ' ' }, 'space'],
    [{ code: 'KeyD', key: '∂' }, 'd'], // Option+D types a symbol; the key code still says D
    [{ code: 'Digit1', key: '!' }, '1'],
    [{ code: 'Numpad7', key: '7' }, '7'],
    [{ code: 'Backspace', key: 'Backspace' }, 'backspace'],
    [{ code: 'ArrowLeft', key: 'ArrowLeft' }, 'arrowleft'],
    [{ code: 'Enter', key: 'Enter' }, 'enter'],
    [{ code: 'Tab', key: 'Tab' }, 'tab'],
    [{ code: 'Delete', key: 'Delete' }, 'delete'],
    [{ code: 'Minus', key: '-' }, '-'],
    [{ code: 'BracketLeft', key: 'Ü' }, 'ü'],
    [{ code: 'F5', key: 'F5' }, null],
    [{ code: 'AudioVolumeUp', key: 'AudioVolumeUp' }, null],
  ])('%o gives %s', (event, token) => expect(shortcutKeyFromEvent(event)).toBe(token));
});

describe('shortcut capture', () => {
  const press = (code: string, key: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) =>
    shortcutFromKeyDown({ code, key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });

  it.each([
    ['Option+D', press('KeyD', '∂', { altKey: true }), 'alt+d'],
    ['Control+Option+Space', press('Space', ' ', { ctrlKey: true, altKey: true }), 'ctrl+alt+space'],
    ['Command+Shift+1', press('Digit1', '!', { metaKey: true, shiftKey: true }), 'shift+super+1'],
    ['all four with K', press('KeyK', 'k', { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), 'ctrl+alt+shift+super+k'],
  ])('%s gives the modifiers in order', (_name, outcome, hotkey) => expect(outcome).toEqual({ kind: 'shortcut', hotkey }));

  it.each([
    ['D alone', press('KeyD', 'd')],
    ['Shift alone', press('ShiftLeft', 'Shift', { shiftKey: true })],
    ['Control alone', press('ControlLeft', 'Control', { ctrlKey: true })],
    ['Command with F5', press('F5', 'F5', { metaKey: true })],
  ])('%s is ignored', (_name, outcome) => expect(outcome).toEqual({ kind: 'ignore' }));

  it('Escape cancels, also with modifiers held', () => {
    expect(press('Escape', 'Escape')).toEqual({ kind: 'cancel' });
    expect(press('Escape', 'Escape', { altKey: true })).toEqual({ kind: 'cancel' });
  });
});
