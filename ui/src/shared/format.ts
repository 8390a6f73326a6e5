const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

const unknown = (value: number): boolean => !Number.isFinite(value) || value < 0;

export function formatBytes(bytes: number): string {
  if (unknown(bytes)) return 'n/a';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const number = value >= 100 || unit === 0 ? String(Math.round(value)) : value.toFixed(1);
  return `${number} ${UNITS[unit]}`;
}

export function formatSpeed(bytesPerSecond: number): string {
  if (unknown(bytesPerSecond)) return 'n/a';
  return `${formatBytes(Math.round(bytesPerSecond))}/s`;
}

export function formatEta(seconds: number): string {
  if (unknown(seconds)) return 'n/a';
  const total = Math.round(seconds);
  if (total < 60) return `${total}s left`;
  const minutes = Math.floor(total / 60);
  if (minutes < 60) {
    const rest = total % 60;
    return rest === 0 ? `${minutes}m left` : `${minutes}m ${rest}s left`;
  }
  const hours = Math.floor(minutes / 60);
  const restMinutes = minutes % 60;
  return restMinutes === 0 ? `${hours}h left` : `${hours}h ${restMinutes}m left`;
}
