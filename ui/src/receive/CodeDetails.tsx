import type { TicketInfo } from '../backend';
import { Fingerprint } from '../shared/Fingerprint';

export function CodeDetails({ inspection }: { inspection: TicketInfo }) {
  return (
    <details class="inspector">
      <summary>Code details</summary>
      <Fingerprint value={inspection.fingerprint} />
      <div class="inspector-row">
        <span class="inspector-label">Type</span>
        <span class="inspector-value inspector-text">
          {inspection.kind === 'id'
            ? 'Short. The address is looked up when you connect.'
            : 'Full. The address travels with the code.'}
        </span>
      </div>
      {inspection.relays.map((relay, index) => (
        <div class="inspector-row" key={`relay-${index}`}>
          <span class="inspector-label">Relay</span>
          <code class="inspector-value">{relay}</code>
        </div>
      ))}
      {inspection.addrs.map((addr, index) => (
        <div class="inspector-row" key={`addr-${index}`}>
          <span class="inspector-label">Address</span>
          <code class="inspector-value">{addr}</code>
        </div>
      ))}
      <p class="inspector-note">
        Read the match code back to the sender before you download. Only trust a code that came from someone you trust.
        Never paste codes into decoder websites. Check them here.
      </p>
    </details>
  );
}
