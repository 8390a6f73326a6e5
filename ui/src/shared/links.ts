/** The product's receive web page; a share link is this address, "#" and the ticket. */
export const RECEIVE_PAGE_URL = 'https://zof.example/r';

export function shareLink(ticket: string): string {
  return `${RECEIVE_PAGE_URL}#${ticket}`;
}

export function hostOf(url: string): string {
  let host: string;
  try {
    host = new URL(url).hostname;
  } catch {
    return url;
  }
  return host.endsWith('.') ? host.slice(0, -1) : host;
}
