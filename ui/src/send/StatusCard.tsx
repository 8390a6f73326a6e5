import { Banner, SuccessBanner } from '../shared/Banner';
import { LockIcon } from '../shared/icons';
import type { SendStatus } from './sendModel';

interface StatusCardProps {
  status: SendStatus;
  receivers: number;
  connectionPath: string | null;
  message: string;
}

export const pathWord = (path: string): string => (path === 'direct' ? 'Direct' : 'Relayed');

function headingAndLine({ status, receivers, connectionPath, message }: StatusCardProps): [string, string | null] {
  switch (status) {
    case 'sharing':
      if (receivers > 0) {
        const heading = connectionPath === null ? 'Sending…' : `Sending… · ${pathWord(connectionPath)}`;
        const word = receivers === 1 ? 'person' : 'people';
        return [heading, `${receivers} ${word} connected. Keep this app open and the device awake.`];
      }
      return ['Waiting for the other side', 'Send the code to begin the transfer.'];
    case 'delivered':
      return ['Delivered', 'The other side got the file. Share another whenever you are ready.'];
    case 'stopped':
      return ['Sharing stopped', message];
    case 'error':
      return ['Something went wrong', null];
    default:
      return ['Ready', null];
  }
}

export function StatusCard(props: StatusCardProps) {
  const [heading, line] = headingAndLine(props);
  return (
    <section class="card status-card">
      <h2 class="status-heading">{heading}</h2>
      {line !== null && <p class="status-line">{line}</p>}
      {props.status === 'delivered' && <SuccessBanner pop>Delivered. Sharing stopped by itself.</SuccessBanner>}
      <div class="lock-note">
        <LockIcon />
        <div>
          <div class="lock-note-title">Encrypted end to end</div>
          <div class="lock-note-line">Direct when possible, relayed when needed.</div>
        </div>
      </div>
      {props.status === 'sharing' && (
        <Banner tone="info">This app must stay open while the file is being downloaded.</Banner>
      )}
    </section>
  );
}
