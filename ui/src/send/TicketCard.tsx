import type { ShareInfo } from '../backend';
import { Banner } from '../shared/Banner';
import { Fingerprint } from '../shared/Fingerprint';
import { CheckIcon, CopyIcon, WarningIcon } from '../shared/icons';
import { shareLink } from '../shared/links';
import { shortenMiddle } from '../shared/text';
import { QrCode } from './QrCode';
import type { ShareEnds } from './sendModel';

interface TicketCardProps {
  share: ShareInfo;
  shareEnds: ShareEnds;
  notice: string;
  codeCopied: boolean;
  linkCopied: boolean;
  qrShown: boolean;
  onCopyCode: () => void;
  onCopyLink: () => void;
  onToggleQr: () => void;
  onStop: () => void;
}

const LIMIT_WORDS: Record<ShareEnds, string> = { 0: '', 900: '15 minutes', 3600: '1 hour' };

export function stopLine(shareEnds: ShareEnds): string {
  const limit = LIMIT_WORDS[shareEnds];
  return `Stops after the first download${limit ? ` or ${limit}` : ''}.`;
}

function CopyLabel({ copied, label }: { copied: boolean; label: string }) {
  return copied ? (
    <>
      <CheckIcon size={16} />
      Copied
    </>
  ) : (
    <>
      <CopyIcon size={16} />
      {label}
    </>
  );
}

export function TicketCard(props: TicketCardProps) {
  const { share, notice, qrShown } = props;
  const link = shareLink(share.ticket);
  return (
    <section class="card ticket-card">
      <h2 class="card-title">Share this code</h2>
      <p class="card-sub">Send it to one person you trust.</p>
      <div class="code-row">
        <code class="ticket-box" title={share.ticket}>
          {shortenMiddle(share.ticket)}
        </code>
        <button type="button" class="btn btn-ghost" onClick={props.onCopyCode}>
          <CopyLabel copied={props.codeCopied} label="Copy" />
        </button>
      </div>
      <div class="code-row">
        <code class="link-box" title={link}>
          {shortenMiddle(link)}
        </code>
        <button type="button" class="btn btn-ghost btn-small" onClick={props.onCopyLink}>
          <CopyLabel copied={props.linkCopied} label="Copy share link" />
        </button>
      </div>
      <button type="button" class="btn btn-ghost btn-small qr-toggle" aria-expanded={qrShown} onClick={props.onToggleQr}>
        {qrShown ? 'Hide QR code' : 'Show QR code'}
      </button>
      {qrShown && (
        <div class="qr-block">
          <div class="qr-box">
            <QrCode text={link} label="QR code for the receive link" />
          </div>
          <p class="hint">The other side points any QR reader at this.</p>
        </div>
      )}
      {notice && (
        <Banner tone="info" announce>
          {notice}
        </Banner>
      )}
      <hr class="tear-line" />
      <Fingerprint value={share.fingerprint} />
      {share.port !== null && share.port !== undefined && (
        <p class="ticket-hint">
          Listening on UDP port {share.port}. If the other side shows Relayed, forwarding this port on your router can
          make it Direct.
        </p>
      )}
      <p class="ticket-hint">{stopLine(props.shareEnds)}</p>
      <Banner tone="warn" icon={<WarningIcon />}>
        Anyone with this code can download this file.
      </Banner>
      <button type="button" class="btn btn-danger btn-block stop-button" onClick={props.onStop}>
        Stop sharing
      </button>
    </section>
  );
}
