// The page runtime: commands, events and the operations on the page's own window, over the shell's bridge.
import { useEffect, useRef } from 'react';
import {
  bridge,
  type DragDropEvent,
  type EventEnvelope,
  type MessageDialogOptions,
  type OpenDialogOptions,
  type SaveDialogOptions,
  type Unlisten,
} from './bridge';
import { errorText } from './errors';

export type { DragDropEvent, EventEnvelope, Unlisten } from './bridge';
export type { MessageDialogOptions, OpenDialogOptions, SaveDialogOptions, Update, UpdateEvent } from './bridge';

/** Calls a command; rejects with the command's error text as a plain string. */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await (args === undefined ? bridge().invoke(cmd) : bridge().invoke(cmd, args))) as T;
  } catch (error) {
    throw errorText(error);
  }
}

export function listen<T>(event: string, handler: (envelope: EventEnvelope<T>) => void): Promise<Unlisten> {
  return bridge().listen(event, handler as (envelope: EventEnvelope<unknown>) => void);
}

/**
 * Ties a subscription to a component's life. An unmount that comes before the subscription resolved
 * still removes it once it resolves, so StrictMode's double mount leaves exactly one listener.
 */
export function subscribeWhileMounted(subscribe: () => Promise<Unlisten>): () => void {
  let cancelled = false;
  let unlisten: Unlisten | null = null;
  subscribe().then(
    (fn) => {
      if (cancelled) fn();
      else unlisten = fn;
    },
    (error) => console.warn('subscription failed:', errorText(error)),
  );
  return () => {
    cancelled = true;
    if (unlisten) {
      const fn = unlisten;
      unlisten = null;
      fn();
    }
  };
}

/** Listens to a native event while the component is mounted; the latest handler is always the one called. */
export function useEvent<T>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(
    () => subscribeWhileMounted(() => listen<T>(event, (envelope) => latest.current(envelope.payload))),
    [event],
  );
}

/** Operations on the page's own window. */
export const currentWindow = {
  hide: () => bridge().window.hide(),
  show: () => bridge().window.show(),
  setSize: (width: number, height: number) => bridge().window.setSize(width, height),
  setPosition: (x: number, y: number) => bridge().window.setPosition(x, y),
  setAlwaysOnTop: (onTop: boolean) => bridge().window.setAlwaysOnTop(onTop),
  startDragging: () => bridge().window.startDragging(),
  onFocusChanged: (handler: (focused: boolean) => void) => bridge().window.onFocusChanged(handler),
  onDragDrop: (handler: (event: DragDropEvent) => void) => bridge().window.onDragDrop(handler),
};

/** Follows the window's focus while the component is mounted. */
export function useWindowFocus(handler: (focused: boolean) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribeWhileMounted(() => currentWindow.onFocusChanged((f) => latest.current(f))), []);
}

/** Follows file drag-and-drop on the window while the component is mounted. */
export function useDragDrop(handler: (event: DragDropEvent) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribeWhileMounted(() => currentWindow.onDragDrop((e) => latest.current(e))), []);
}

export const dialog = {
  open: (options?: OpenDialogOptions) => bridge().dialog.open(options),
  save: (options?: SaveDialogOptions) => bridge().dialog.save(options),
  message: (text: string, options?: MessageDialogOptions) => bridge().dialog.message(text, options),
};

export const convertFileSrc = (path: string): string => bridge().convertFileSrc(path);
export const appInfo = (): { version: string; name: string } => bridge().app;
export const relaunch = (): Promise<void> => bridge().process.relaunch();
export const exitApp = (code = 0): Promise<void> => bridge().process.exit(code);
export const checkForUpdate = () => bridge().updater.check();

/**
 * Writes plain text to the clipboard. The web view takes the write only while the page handles the user's
 * click; after an awaited command it refuses, and the shell's native clipboard takes the text instead.
 */
export async function writeClipboardText(text: string): Promise<void> {
  try {
    if (!navigator.clipboard) throw new Error('no web clipboard');
    await navigator.clipboard.writeText(text);
  } catch {
    await bridge().clipboard.writeText(text);
  }
}

/** Mounts a page's root component into #root under StrictMode. */
export { mountPage } from './mount';
