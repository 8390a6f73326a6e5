/*
 * The page side of the script bridge to the desktop shell.
 *
 * Page → native: window.webkit.messageHandlers.zof.postMessage(JSON text of)
 *   {kind:"invoke", id, cmd, args}   a backend command; an event channel in args
 *                                    travels as its channel number
 *   {kind:"dialog", id, mode}        mode "file" | "folder" | "saveFolder" | "picture";
 *                                    answers a path or null (cancelled)
 *   {kind:"clipboard", id, text}     writes text to the clipboard
 *   {kind:"downloadsDir", id}        answers the Downloads folder path or null
 *   {kind:"subscribe", event:"close-requested"}
 *                                    from then on the native side refuses every close
 *                                    and announces it; the page decides
 *   {kind:"destroyWindow"}           closes the window (and ends the application)
 *
 * Native → page: functions on window.__zofBridge, called with arguments, never script
 * text; WebKitGTK cannot pass booleans, so flags are integers and values JSON text:
 *   resolve(id, ok 1|0, payload JSON)   answer to a request; ok 0 carries the message
 *   event(channel, message JSON)        one TransferEvent, in the order posted
 *   emit(name, payload JSON)            "zof-open-url" (ticket text), "close-requested",
 *                                       "drag-over", "drag-leave", "drop" ({paths})
 */

export const OUTSIDE_SHELL_MESSAGE =
  'This works only in the zof desktop application, not in a plain browser.';

export type DialogMode = 'file' | 'folder' | 'saveFolder' | 'picture';

type Request =
  | { kind: 'invoke'; cmd: string; args: Record<string, unknown> }
  | { kind: 'dialog'; mode: DialogMode }
  | { kind: 'clipboard'; text: string }
  | { kind: 'downloadsDir' };

type Notice = { kind: 'subscribe'; event: 'close-requested' } | { kind: 'destroyWindow' };

interface NativeBridge {
  resolve(id: number, ok: number, payload: string): void;
  event(channel: number, message: string): void;
  emit(name: string, payload: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { zof?: { postMessage?: (message: string) => void } } };
    __zofBridge?: NativeBridge;
  }
}

export function inShell(): boolean {
  return typeof window.webkit?.messageHandlers?.zof?.postMessage === 'function';
}

function outsideShell(): Error {
  return new Error(OUTSIDE_SHELL_MESSAGE);
}

function post(message: (Request & { id: number }) | Notice): void {
  window.webkit!.messageHandlers!.zof!.postMessage!(JSON.stringify(message));
}

/** Parses JSON from the native side; text that is not JSON is taken as it stands. */
function parsePayload(payload: string): unknown {
  try {
    return JSON.parse(payload);
  } catch {
    return payload;
  }
}

/** One misbehaving handler must not keep the others from their message. */
function runHandler(run: () => void): void {
  try {
    run();
  } catch (error) {
    console.error(error);
  }
}

let nextRequestId = 1;
const pendingRequests = new Map<
  number,
  { resolve: (value: unknown) => void; reject: (error: Error) => void }
>();

function request<T>(req: Request): Promise<T> {
  if (!inShell()) return Promise.reject(outsideShell());
  const id = nextRequestId++;
  return new Promise<T>((resolve, reject) => {
    pendingRequests.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      post({ ...req, id });
    } catch (error) {
      pendingRequests.delete(id);
      reject(error instanceof Error ? error : new Error(String(error)));
    }
  });
}

let nextChannelId = 1;
const channels = new Map<number, (message: unknown) => void>();

/**
 * The receiving end of a command's event stream. Pass it as `onEvent`; the
 * backend keeps posting to it after the command has answered (a running share).
 */
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, (message) => this.onmessage(message as T));
  }

  /** Stops delivery; the backend may still post, but nothing reaches the page. */
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): number {
    return this.id;
  }
}

export type CommandArgs = Record<string, unknown>;

/** Calls a backend command; channels among the arguments travel as their numbers. */
export function invoke<T>(cmd: string, args: CommandArgs = {}): Promise<T> {
  return request<T>({ kind: 'invoke', cmd, args });
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

function addListener(event: string, listener: Listener): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(listener);
  return () => {
    set.delete(listener);
  };
}

export type Unlisten = () => void;

/** Listens to an application event such as "zof-open-url". */
export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  if (!inShell()) return Promise.reject(outsideShell());
  return Promise.resolve(addListener(event, (payload) => handler(payload as T)));
}

export function openDialog(mode: DialogMode): Promise<string | null> {
  return request<string | null>({ kind: 'dialog', mode });
}

export function writeClipboard(text: string): Promise<void> {
  return request<unknown>({ kind: 'clipboard', text }).then(() => undefined);
}

export function downloadsDir(): Promise<string | null> {
  return request<string | null>({ kind: 'downloadsDir' });
}

export type DragDropEvent =
  | { type: 'over' }
  | { type: 'leave' }
  | { type: 'drop'; paths: string[] };

/** The window's drag and drop with real paths (the DOM drop event has none here). */
export function onDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten> {
  if (!inShell()) return Promise.reject(outsideShell());
  const stops = [
    addListener('drag-over', () => handler({ type: 'over' })),
    addListener('drag-leave', () => handler({ type: 'leave' })),
    addListener('drop', (payload) => {
      const paths = (payload as { paths?: unknown } | null)?.paths;
      handler({
        type: 'drop',
        paths: Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : [],
      });
    }),
  ];
  return Promise.resolve(() => stops.forEach((stop) => stop()));
}

/**
 * From the first call on, the native side refuses every close of the window and
 * reports it here; the page closes the window itself with destroyWindow.
 */
export function onCloseRequested(handler: () => void): Promise<Unlisten> {
  if (!inShell()) return Promise.reject(outsideShell());
  const stop = addListener('close-requested', () => handler());
  try {
    post({ kind: 'subscribe', event: 'close-requested' });
  } catch (error) {
    stop();
    return Promise.reject(error instanceof Error ? error : new Error(String(error)));
  }
  return Promise.resolve(stop);
}

export function destroyWindow(): Promise<void> {
  if (!inShell()) return Promise.reject(outsideShell());
  try {
    post({ kind: 'destroyWindow' });
    return Promise.resolve();
  } catch (error) {
    return Promise.reject(error instanceof Error ? error : new Error(String(error)));
  }
}

const nativeBridge: NativeBridge = {
  resolve(id, ok, payload) {
    const pending = pendingRequests.get(id);
    if (!pending) return;
    pendingRequests.delete(id);
    const value = parsePayload(payload);
    if (ok === 1) pending.resolve(value);
    else pending.reject(new Error(typeof value === 'string' ? value : JSON.stringify(value)));
  },
  event(channel, message) {
    const deliver = channels.get(channel);
    if (deliver) runHandler(() => deliver(parsePayload(message)));
  },
  emit(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    const value = parsePayload(payload);
    for (const listener of [...set]) runHandler(() => listener(value));
  },
};

window.__zofBridge = nativeBridge;
