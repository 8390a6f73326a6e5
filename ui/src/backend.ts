// Every backend command the interface calls, with the argument names the
// backend decodes and the result fields the views read. Nothing else in the
// interface names a command.
import { Channel, invoke } from './bridge';

export type TransferEvent =
  | { event: 'Progress'; data: { done: number; total: number } }
  | { event: 'Sending'; data: { receivers: number } }
  | { event: 'Finished' }
  | { event: 'Delivered' }
  | { event: 'TicketUpdated'; data: { ticket: string } }
  | { event: 'Path'; data: { path: string } }
  | { event: 'Expired' };

export type TicketType = 'id' | 'full';

export interface ShareInfo {
  ticket: string;
  fingerprint: string;
  port?: number | null;
}

export interface PreviewInfo {
  name: string;
  size: number;
  files: number;
}

export interface TicketInfo {
  fingerprint: string;
  kind: string;
  relays: string[];
  addrs: string[];
}

export interface ReceiveOutcome {
  name: string;
  fromCache: boolean;
}

export interface CacheInfo {
  bytes: number;
  caches: number;
}

export interface ClearedCache {
  removed: number;
  freedBytes: number;
}

export interface RelayRow {
  url: string;
  latencyMs: number | null;
  preferred: boolean;
}

export interface Diagnostics {
  nodeId: string;
  relayReachable: boolean;
  natType: string;
  homeRelay: string | null;
  relays: RelayRow[];
}

export function sendFile(args: {
  path: string;
  ticketType: TicketType;
  maxDownloads: number;
  expiresSecs: number;
  onEvent: Channel<TransferEvent>;
}): Promise<ShareInfo> {
  return invoke('send_file', args);
}

export const stopSharing = (): Promise<unknown> => invoke('stop_sharing');

export const previewTicket = (ticket: string): Promise<PreviewInfo> =>
  invoke('preview_ticket', { ticket });

export const inspectTicket = (ticket: string): Promise<TicketInfo> =>
  invoke('inspect_ticket', { ticket });

export const decodeQrTicket = (path: string): Promise<string> =>
  invoke('decode_qr_ticket', { path });

export function receiveFile(args: {
  ticket: string;
  saveDir: string;
  onEvent: Channel<TransferEvent>;
}): Promise<ReceiveOutcome> {
  return invoke('receive_file', args);
}

export const pauseReceive = (): Promise<unknown> => invoke('pause_receive');
export const cancelReceive = (): Promise<unknown> => invoke('cancel_receive');
export const openReceived = (): Promise<unknown> => invoke('open_received');
export const revealReceived = (): Promise<unknown> => invoke('reveal_received');

export const takePendingTickets = (): Promise<string[]> => invoke('take_pending_tickets');

export const getCacheInfo = (): Promise<CacheInfo> => invoke('get_cache_info');
export const clearCache = (): Promise<ClearedCache> => invoke('clear_cache');
export const getDiagnostics = (): Promise<Diagnostics> => invoke('get_diagnostics');
