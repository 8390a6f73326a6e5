import { formatBytes } from '../shared/format';

export function progressPercent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.round(Math.min(100, (done / total) * 100));
}

export function ProgressBar({ done, total }: { done: number; total: number }) {
  const percent = progressPercent(done, total);
  return (
    <div class="progress">
      <div
        class="progress-track"
        role="progressbar"
        aria-label="Download progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div class="progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <div class="progress-numbers">
        <span>{percent}%</span>
        <span>
          {formatBytes(done)} of {formatBytes(total)}
        </span>
      </div>
    </div>
  );
}
