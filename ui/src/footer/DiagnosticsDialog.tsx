import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { getDiagnostics, type Diagnostics } from '../backend';
import { writeClipboard } from '../bridge';
import { Banner, ErrorBanner } from '../shared/Banner';
import { CheckIcon, CopyIcon, WarningIcon } from '../shared/icons';
import { hostOf } from '../shared/links';
import { Modal } from '../shared/Modal';
import { errorText } from '../shared/text';
import { useFlash } from '../shared/useFlash';
import { diagnosticsSummary, latencyText, relayInUse } from './diagnosticsText';

interface DiagnosticsDialogProps {
  open: boolean;
  onClose: () => void;
}

function Row({ label, value }: { label: string; value: string }) {
  return (
    <div class="diag-row">
      <span class="diag-label">{label}</span>
      <span class="diag-value" title={value}>
        {value}
      </span>
    </div>
  );
}

export function DiagnosticsDialog({ open, onClose }: DiagnosticsDialogProps) {
  const [record, setRecord] = useState<Diagnostics | null>(null);
  const [error, setError] = useState('');
  const [copied, flashCopied] = useFlash(1500);
  const opening = useRef(0);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  // Before paint, so that an opening never shows the previous record for a frame.
  useLayoutEffect(() => {
    if (!open) return;
    // Only the newest opening may fill the dialog; an earlier one's answer is dropped.
    const run = ++opening.current;
    const newest = () => alive.current && run === opening.current;
    setRecord(null);
    setError('');
    getDiagnostics().then(
      (answer) => {
        if (newest()) setRecord(answer);
      },
      (failure: unknown) => {
        if (newest()) setError(errorText(failure));
      },
    );
  }, [open]);

  if (!open) return null;

  const copy = () => {
    if (!record) return;
    writeClipboard(diagnosticsSummary(record)).then(flashCopied, (failure: unknown) => setError(errorText(failure)));
  };

  const using = record ? relayInUse(record) : null;

  return (
    <Modal label="Diagnostics" onClose={onClose} class="diagnostics">
      <h2 class="card-title">Diagnostics</h2>
      <p class="card-sub">Safe to share with support. It never shows codes or file paths.</p>
      {!record && !error && (
        <p class="diag-waiting" role="status">
          Checking the network…
        </p>
      )}
      {record && (
        <>
          <div class="diag-list">
            <Row label="Relay" value={record.relayReachable ? 'Connected' : 'Not reachable'} />
            {using !== null && <Row label="Using" value={using} />}
          </div>
          <details class="inspector diag-details">
            <summary>Technical details</summary>
            <div class="diag-list">
              <Row label="Node ID" value={record.nodeId} />
              <Row label="NAT type" value={record.natType} />
              {record.relays.length > 0 && (
                <>
                  <h3 class="diag-heading">Relays</h3>
                  {record.relays.map((relay, index) => (
                    <Row
                      key={index}
                      label={`${hostOf(relay.url)}${relay.preferred ? ' · preferred' : ''}`}
                      value={latencyText(relay.latencyMs)}
                    />
                  ))}
                </>
              )}
            </div>
          </details>
          {record.natType === 'Not measured' && (
            <p class="inspector-note">
              UDP reachability is not measured on this relay setup. Transfers still work through the relay.
            </p>
          )}
          {!record.relayReachable && (
            <Banner tone="warn" icon={<WarningIcon />}>
              No relay is reachable. Check VPN, proxy, or firewall settings. If your system showed a network access
              prompt for zof, allow it. Without relay access, transfers outside your local network fail.
            </Banner>
          )}
        </>
      )}
      {error && <ErrorBanner>{error}</ErrorBanner>}
      <div class="modal-actions">
        <button type="button" class="btn btn-ghost" data-autofocus onClick={onClose}>
          Close
        </button>
        <button type="button" class="btn btn-primary" disabled={!record} onClick={copy}>
          {copied ? (
            <>
              <CheckIcon size={16} />
              Copied
            </>
          ) : (
            <>
              <CopyIcon size={16} />
              Copy diagnostics
            </>
          )}
        </button>
      </div>
    </Modal>
  );
}
