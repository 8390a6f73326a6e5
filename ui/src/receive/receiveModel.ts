import type { PreviewInfo, ReceiveOutcome, TicketInfo, TransferEvent } from '../backend';
import { stripWhitespace } from '../shared/text';

export type ReceiveStatus = 'idle' | 'receiving' | 'finished' | 'error';

export const PAUSED_TEXT = 'Download paused.';
export const CANCELLED_TEXT = 'Download cancelled.';
export const PAUSED_MESSAGE = 'Download paused. You can resume any time.';

export interface Progress {
  done: number;
  total: number;
}

export interface ReceiveState {
  code: string;
  saveDir: string | null;
  preview: PreviewInfo | null;
  previewError: string;
  reading: boolean;
  inspection: TicketInfo | null;
  progress: Progress | null;
  speed: number | null;
  speedBaseline: { time: number; done: number } | null;
  lastSpeedUpdate: number;
  connectionPath: string | null;
  status: ReceiveStatus;
  message: string;
  savedName: string | null;
  fromCache: boolean;
  paused: boolean;
  controlPending: 'pause' | 'cancel' | null;
  confirmOpen: boolean;
  launchError: string;
  /** Counts starts, so that the answer of an earlier download cannot touch a later one. */
  attempt: number;
}

export const initialReceiveState = (): ReceiveState => ({
  code: '',
  saveDir: null,
  preview: null,
  previewError: '',
  reading: false,
  inspection: null,
  progress: null,
  speed: null,
  speedBaseline: null,
  lastSpeedUpdate: 0,
  connectionPath: null,
  status: 'idle',
  message: '',
  savedName: null,
  fromCache: false,
  paused: false,
  controlPending: null,
  confirmOpen: false,
  launchError: '',
  attempt: 0,
});

export type ReceiveAction =
  | { type: 'edit'; code: string }
  | { type: 'incoming'; ticket: string }
  | { type: 'qr-decoded'; ticket: string }
  | { type: 'inspected'; inspection: TicketInfo | null }
  | { type: 'preview-begin'; reading: boolean }
  | { type: 'preview-answer'; preview: PreviewInfo | null; error: string }
  | { type: 'start' }
  | { type: 'received'; attempt: number; outcome: ReceiveOutcome }
  | { type: 'receive-failed'; attempt: number; text: string }
  | { type: 'event'; event: TransferEvent; now: number }
  | { type: 'control'; kind: 'pause' | 'cancel' }
  | { type: 'control-failed'; message: string }
  | { type: 'save-dir'; dir: string }
  | { type: 'failed'; message: string }
  | { type: 'confirm-open'; on: boolean }
  | { type: 'launch-error'; text: string };

const clearTransfer = (state: ReceiveState): ReceiveState => ({
  ...state,
  status: 'idle',
  message: '',
  launchError: '',
  savedName: null,
  progress: null,
  speed: null,
  speedBaseline: null,
  inspection: null,
  fromCache: false,
  paused: false,
  confirmOpen: false,
});

export const canStart = (state: ReceiveState): boolean =>
  state.status !== 'receiving' &&
  stripWhitespace(state.code) !== '' &&
  state.saveDir !== null &&
  !state.reading;

/** The average since the first report of this attempt, refreshed at most every 500 ms. */
function withProgress(state: ReceiveState, done: number, total: number, now: number): ReceiveState {
  const next = { ...state, progress: { done, total } };
  if (!state.speedBaseline) {
    return { ...next, speedBaseline: { time: now, done }, lastSpeedUpdate: now, speed: null };
  }
  const elapsed = (now - state.speedBaseline.time) / 1000;
  if (elapsed > 0.5 && now - state.lastSpeedUpdate > 500) {
    return { ...next, lastSpeedUpdate: now, speed: (done - state.speedBaseline.done) / elapsed };
  }
  return next;
}

function applyEvent(state: ReceiveState, event: TransferEvent, now: number): ReceiveState {
  switch (event.event) {
    case 'Progress':
      return withProgress(state, event.data.done, event.data.total, now);
    case 'Path':
      return { ...state, connectionPath: event.data.path };
    case 'Finished':
      return { ...state, status: 'finished', paused: false, controlPending: null };
    default:
      return state;
  }
}

function failed(state: ReceiveState, text: string): ReceiveState {
  if (text === CANCELLED_TEXT) {
    return {
      ...state,
      controlPending: null,
      code: '',
      saveDir: null,
      preview: null,
      inspection: null,
      progress: null,
      speed: null,
      speedBaseline: null,
      savedName: null,
      previewError: '',
      launchError: '',
      fromCache: false,
      paused: false,
      confirmOpen: false,
      status: 'idle',
      message: CANCELLED_TEXT,
    };
  }
  if (text === PAUSED_TEXT) {
    return { ...state, controlPending: null, status: 'idle', paused: true, message: PAUSED_MESSAGE };
  }
  return { ...state, controlPending: null, status: 'error', message: text };
}

export function reduceReceive(state: ReceiveState, action: ReceiveAction): ReceiveState {
  switch (action.type) {
    case 'edit':
      return state.status === 'receiving' ? { ...state, code: action.code } : { ...clearTransfer(state), code: action.code };
    // A code that arrives while a download runs must not disturb it.
    case 'incoming':
    case 'qr-decoded':
      return state.status === 'receiving' ? state : { ...clearTransfer(state), code: action.ticket };
    case 'inspected':
      return { ...state, inspection: action.inspection };
    case 'preview-begin':
      return { ...state, preview: null, previewError: '', reading: action.reading };
    case 'preview-answer':
      if (state.status !== 'idle' && state.status !== 'error') return { ...state, reading: false };
      return { ...state, preview: action.preview, previewError: action.error, reading: false };
    case 'start':
      return {
        ...state,
        progress: null,
        speed: null,
        speedBaseline: null,
        lastSpeedUpdate: 0,
        controlPending: null,
        savedName: null,
        fromCache: false,
        message: '',
        paused: false,
        confirmOpen: false,
        launchError: '',
        status: 'receiving',
        attempt: state.attempt + 1,
      };
    case 'received':
      if (action.attempt !== state.attempt) return state;
      return { ...state, savedName: action.outcome.name, fromCache: action.outcome.fromCache };
    case 'receive-failed':
      if (action.attempt !== state.attempt) return state;
      return failed(state, action.text);
    case 'event':
      return applyEvent(state, action.event, action.now);
    case 'control':
      return { ...state, controlPending: action.kind };
    case 'control-failed':
      return { ...state, controlPending: null, status: 'error', message: action.message };
    case 'save-dir':
      return { ...state, saveDir: action.dir };
    case 'failed':
      return { ...state, status: 'error', message: action.message };
    case 'confirm-open':
      return { ...state, confirmOpen: action.on };
    case 'launch-error':
      return { ...state, launchError: action.text };
  }
}
