import type { ShareInfo, TicketType, TransferEvent } from '../backend';

export type SendStatus = 'idle' | 'preparing' | 'sharing' | 'delivered' | 'stopped' | 'error';
export type ShareEnds = 0 | 900 | 3600;

export const EXPIRED_MESSAGE = 'The download or time limit ran out, so sharing stopped.';
export const STOPPED_MESSAGE = 'Sharing stopped.';
export const NETWORK_CHANGED_NOTICE = 'The network changed, so this is a new code. Copy and send it again.';

export interface SendState {
  path: string | null;
  codeType: TicketType;
  shareEnds: ShareEnds;
  share: ShareInfo | null;
  /** The time limit the shown share was started with (the option may change later). */
  shareEndsOfShare: ShareEnds;
  /** Counts starts, so that an answer can tell whether its share is still the shown one. */
  attempt: number;
  receivers: number;
  connectionPath: string | null;
  status: SendStatus;
  message: string;
  notice: string;
  codeCopied: boolean;
  linkCopied: boolean;
  qrShown: boolean;
  dragging: boolean;
}

export const initialSendState = (): SendState => ({
  path: null,
  codeType: 'id',
  shareEnds: 0,
  share: null,
  shareEndsOfShare: 0,
  attempt: 0,
  receivers: 0,
  connectionPath: null,
  status: 'idle',
  message: '',
  notice: '',
  codeCopied: false,
  linkCopied: false,
  qrShown: false,
  dragging: false,
});

export type SendAction =
  | { type: 'start'; path: string }
  | { type: 'started'; share: ShareInfo }
  | { type: 'start-failed'; attempt: number; message: string }
  | { type: 'event'; event: TransferEvent }
  | { type: 'stopped'; attempt: number }
  | { type: 'stop-failed'; attempt: number; message: string }
  | { type: 'failed'; message: string }
  | { type: 'code-type'; value: TicketType }
  | { type: 'share-ends'; value: ShareEnds }
  | { type: 'copied'; what: 'code' | 'link'; on: boolean }
  | { type: 'toggle-qr' }
  | { type: 'dragging'; on: boolean };

export const isSendBusy = (status: SendStatus): boolean => status === 'preparing' || status === 'sharing';

const shareEnded = (state: SendState): SendState => ({
  ...state,
  share: null,
  qrShown: false,
  codeCopied: false,
  linkCopied: false,
  notice: '',
});

function applyEvent(state: SendState, event: TransferEvent): SendState {
  switch (event.event) {
    case 'Sending':
      return { ...state, receivers: event.data.receivers };
    case 'Path':
      return { ...state, connectionPath: event.data.path };
    case 'Delivered':
      return { ...shareEnded(state), status: 'delivered' };
    case 'Expired':
      return { ...shareEnded(state), status: 'stopped', message: EXPIRED_MESSAGE };
    case 'TicketUpdated':
      return {
        ...state,
        share: state.share ? { ...state.share, ticket: event.data.ticket } : null,
        codeCopied: false,
        notice: NETWORK_CHANGED_NOTICE,
      };
    default:
      return state;
  }
}

export function reduceSend(state: SendState, action: SendAction): SendState {
  switch (action.type) {
    case 'start':
      return {
        ...state,
        share: null,
        path: action.path,
        shareEndsOfShare: state.shareEnds,
        attempt: state.attempt + 1,
        receivers: 0,
        // The path of an earlier share says nothing about this one's receivers.
        connectionPath: null,
        message: '',
        notice: '',
        codeCopied: false,
        linkCopied: false,
        qrShown: false,
        status: 'preparing',
      };
    // A share that came up is shown even if a later start overtook it: it runs on
    // the backend and must stay visible so that it can be stopped.
    case 'started':
      return { ...state, share: action.share, status: 'sharing' };
    case 'start-failed':
      if (action.attempt !== state.attempt) return state;
      return { ...state, status: 'error', message: action.message };
    case 'event':
      return applyEvent(state, action.event);
    // A stop answer only counts for the share it was asked for, while it is shown.
    case 'stopped':
      if (action.attempt !== state.attempt || !state.share) return state;
      return { ...shareEnded(state), status: 'stopped', message: STOPPED_MESSAGE };
    case 'stop-failed':
      if (action.attempt !== state.attempt || !state.share) return state;
      return { ...state, status: 'error', message: action.message };
    case 'failed':
      return { ...state, status: 'error', message: action.message };
    case 'code-type':
      return { ...state, codeType: action.value };
    case 'share-ends':
      return { ...state, shareEnds: action.value };
    case 'copied':
      if (action.on && !state.share) return state;
      return action.what === 'code' ? { ...state, codeCopied: action.on } : { ...state, linkCopied: action.on };
    case 'toggle-qr':
      return { ...state, qrShown: !state.qrShown };
    case 'dragging':
      return state.dragging === action.on ? state : { ...state, dragging: action.on };
  }
}
