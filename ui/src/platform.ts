/** The style sheet tunes the backdrop and scroll bars per platform. */
export function platformClass(platform: string): string | null {
  if (platform.startsWith('Linux')) return 'platform-linux';
  if (platform.startsWith('Win')) return 'platform-windows';
  return null;
}
