import type { Diagnostics } from '../backend';
import { hostOf } from '../shared/links';

/** The relay the endpoint uses, as a host name, or null when none is reachable or known. */
export function relayInUse(record: Diagnostics): string | null {
  if (!record.relayReachable) return null;
  if (record.homeRelay) return hostOf(record.homeRelay);
  const preferred = record.relays.find((relay) => relay.preferred);
  return preferred ? hostOf(preferred.url) : null;
}

export const latencyText = (latencyMs: number | null): string =>
  latencyMs === null ? 'no answer' : `${latencyMs} ms`;

/** The summary for support: host names only, never a full relay URL. */
export function diagnosticsSummary(record: Diagnostics): string {
  return [
    `node: ${record.nodeId}`,
    `relay reachable: ${record.relayReachable ? 'yes' : 'no'}`,
    `nat: ${record.natType}`,
    `home relay: ${record.homeRelay === null ? 'none' : hostOf(record.homeRelay)}`,
    ...record.relays.map(
      (relay) => `relay ${hostOf(relay.url)}: ${latencyText(relay.latencyMs)}${relay.preferred ? ' (preferred)' : ''}`,
    ),
  ].join('\n');
}
