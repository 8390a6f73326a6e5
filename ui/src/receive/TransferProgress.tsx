import { formatEta, formatSpeed } from '../shared/format';
import { ProgressBar } from './ProgressBar';
import type { Progress, ReceiveStatus } from './receiveModel';

interface TransferProgressProps {
  status: ReceiveStatus;
  progress: Progress | null;
  speed: number | null;
  connectionPath: string | null;
}

export function speedLine(progress: Progress, speed: number, connectionPath: string | null): string {
  const parts = [formatSpeed(speed)];
  if (speed > 0 && progress.done < progress.total) parts.push(formatEta((progress.total - progress.done) / speed));
  if (connectionPath !== null) parts.push(connectionPath === 'direct' ? 'Direct' : 'Relayed');
  return parts.join(' · ');
}

export function TransferProgress({ status, progress, speed, connectionPath }: TransferProgressProps) {
  const receiving = status === 'receiving';
  if (receiving && progress === null) return <p class="transfer-hint">Connecting to the sender…</p>;
  if (progress === null || (!receiving && status !== 'finished')) return null;
  return (
    <div class="transfer-progress">
      <ProgressBar done={progress.done} total={progress.total} />
      {receiving && <p class="transfer-hint">Keep this device awake. If it sleeps, Resume picks up where it stopped.</p>}
      {speed !== null && <p class="speed-line">{speedLine(progress, speed, connectionPath)}</p>}
    </div>
  );
}
