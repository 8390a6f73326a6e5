function shortFingerprint(value: string): string {
  return value.length > 20 ? `${value.slice(0, 12)}…${value.slice(-6)}` : value;
}

export function Fingerprint({ value, label = 'Match code' }: { value: string; label?: string }) {
  return (
    <div class="fingerprint" title={value}>
      <span class="fingerprint-label">{label}</span>
      <code class="fingerprint-code">{shortFingerprint(value)}</code>
    </div>
  );
}
