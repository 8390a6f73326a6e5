export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const tail = path.slice(cut + 1);
  return tail === '' ? path : tail;
}

// The same set of characters the backend strips from deep-link tickets
// (Unicode White_Space), so a code pasted here and one opened as a link agree.
const WHITESPACE = /\p{White_Space}/gu;

export function stripWhitespace(text: string): string {
  return text.replace(WHITESPACE, '');
}

const EXECUTABLE_EXTENSIONS = new Set([
  'exe', 'msi', 'bat', 'cmd', 'com', 'scr', 'ps1', 'vbs', 'reg', 'jar',
  'sh', 'bash', 'run', 'appimage', 'desktop',
]);

export function isExecutableName(name: string): boolean {
  const dot = name.lastIndexOf('.');
  if (dot < 0) return false;
  return EXECUTABLE_EXTENSIONS.has(name.slice(dot + 1).toLowerCase());
}

/** Counts characters, not UTF-16 units, so no surrogate pair is cut in half. */
export function shortenMiddle(text: string): string {
  const chars = Array.from(text);
  if (chars.length <= 25) return text;
  return `${chars.slice(0, 14).join('')}…${chars.slice(-10).join('')}`;
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}
