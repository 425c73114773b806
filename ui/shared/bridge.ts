// The global object the native shell injects into every page at document start, and the one place that reads it.

export type Unlisten = () => void;
export interface EventEnvelope<T> {
  event?: string;
  payload: T;
}
export interface DragDropEvent {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths: string[];
  position: { x: number; y: number };
}
export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}
export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}
export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
  cancelLabel?: string;
}
/** Progress of downloadAndInstall: Started (total bytes or null), Progress per chunk, Finished. */
export type UpdateEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };
export interface Update {
  version: string;
  notes: string | null;
  downloadAndInstall(onEvent?: (event: UpdateEvent) => void): Promise<void>;
}

/**
 * What the native shell injects as window.__TALLOWMERE__. Every operation answers with a promise; a failure
 * rejects with a plain string (the command's error text, or the shell's fixed refusal text).
 */
export interface TallowmereBridge {
  /** `args` is left out for commands without arguments (the shell treats that as {}). */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The handler receives { event, payload }; the promise resolves once the subscription is in place. */
  listen(event: string, handler: (envelope: EventEnvelope<unknown>) => void): Promise<Unlisten>;
  /** Called by native code only: hands an event to every listener of this page. */
  dispatch(event: string, payload: unknown): void;
  window: {
    hide(): Promise<void>;
    show(): Promise<void>;
    setSize(width: number, height: number): Promise<void>;
    setPosition(x: number, y: number): Promise<void>;
    setAlwaysOnTop(onTop: boolean): Promise<void>;
    startDragging(): Promise<void>;
    onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten>;
    onDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten>;
  };
  /** open: the chosen path (a list with `multiple`), or null when cancelled; message: true for OK. */
  dialog: {
    open(options?: OpenDialogOptions): Promise<string | string[] | null>;
    save(options?: SaveDialogOptions): Promise<string | null>;
    message(text: string, options?: MessageDialogOptions): Promise<boolean>;
  };
  convertFileSrc(path: string): string;
  app: { version: string; name: string };
  process: { exit(code?: number): Promise<void>; relaunch(): Promise<void> };
  updater: { check(): Promise<Update | null> };
  clipboard: { writeText(text: string): Promise<void> };
}

declare global {
  interface Window {
    __TALLOWMERE__?: TallowmereBridge;
  }
}

export function bridge(): TallowmereBridge {
  const global = window.__TALLOWMERE__;
  if (!global) throw 'the application bridge is not available';
  return global;
}
