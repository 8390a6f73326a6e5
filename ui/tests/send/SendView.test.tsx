import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SendView } from '../../src/send/SendView';
import { shareLink } from '../../src/shared/links';
import { FakeShell, fail } from '../support/fakeShell';
import { button, click, getText, mount, pageText, queryButton, queryText, run, type Mounted } from '../support/dom';

const TICKET = `blob${'a'.repeat(70)}`;
const NEW_TICKET = `blob${'b'.repeat(70)}`;
const FINGERPRINT = 'f'.repeat(64);

let shell: FakeShell;
let view: Mounted;
let busy: ReturnType<typeof vi.fn>;

async function mountSend(active = true) {
  busy = vi.fn();
  view = await mount(<SendView active={active} onBusyChange={busy} />);
  return view.container;
}

/** Chooses a file and lets the share come up with the given send_file answer. */
async function startSharing(answer: Record<string, unknown> = { ticket: TICKET, fingerprint: FINGERPRINT, port: 7823 }) {
  await click(button(view.container, 'Choose a file'));
  await run(() => shell.last('send_file').answer(answer));
}

const post = (message: unknown) => run(() => shell.event(shell.channelOf('send_file'), message));
const text = () => pageText(view.container);

beforeEach(() => {
  shell = new FakeShell().install().on('dialog:file', () => '/home/ann/report.pdf');
});

afterEach(() => {
  view.unmount();
  shell.uninstall();
});

describe('starting a share', () => {
  it('asks for a short, single-download, endless share by default and shows it as it comes up', async () => {
    const root = await mountSend();
    expect(getText(root, 'No file or folder chosen')).toBeTruthy();

    await click(button(root, 'Choose a file'));
    expect(shell.last('send_file').args).toEqual({
      path: '/home/ann/report.pdf',
      ticketType: 'id',
      maxDownloads: 1,
      expiresSecs: 0,
      onEvent: expect.any(Number),
    });
    expect(getText(root, 'report.pdf')).toBeTruthy();
    expect(getText(root, 'Selected')).toBeTruthy();
    expect(getText(root, 'Getting it ready. This takes a moment for big files or folders.')).toBeTruthy();
    expect(button(root, 'Preparing…').disabled).toBe(true);
    expect(button(root, 'Choose a folder').disabled).toBe(true);
    expect(queryText(root, 'Code type')).toBeNull();
    expect(busy).toHaveBeenLastCalledWith(true);

    await run(() => shell.last('send_file').answer({ ticket: TICKET, fingerprint: FINGERPRINT, port: 7823 }));
    expect(getText(root, 'Share this code')).toBeTruthy();
    expect(root.querySelector('.ticket-box')!.getAttribute('title')).toBe(TICKET);
    expect(root.querySelector('.link-box')!.getAttribute('title')).toBe(shareLink(TICKET));
    expect(getText(root, 'Waiting for the other side')).toBeTruthy();
    expect(getText(root, 'Send the code to begin the transfer.')).toBeTruthy();
    expect(
      getText(
        root,
        'Listening on UDP port 7823. If the other side shows Relayed, forwarding this port on your router can make it Direct.',
      ),
    ).toBeTruthy();
    expect(getText(root, 'Stops after the first download.')).toBeTruthy();
    expect(root.querySelector('.fingerprint')!.getAttribute('title')).toBe(FINGERPRINT);
    expect(busy).toHaveBeenLastCalledWith(true);
  });

  it('uses the options chosen beforehand: a full code and a 15-minute limit', async () => {
    const root = await mountSend();
    await click(button(root, 'Full code'));
    await click(button(root, '15 min'));
    expect(getText(root, 'Full codes connect on strict networks too. They are longer.')).toBeTruthy();
    await startSharing();
    expect(shell.last('send_file').args).toMatchObject({ ticketType: 'full', expiresSecs: 900, maxDownloads: 1 });
    expect(getText(root, 'Stops after the first download or 15 minutes.')).toBeTruthy();
  });

  it.each([
    [null, false],
    [undefined, false],
    [0, true],
  ])('with port %s the port hint is shown: %s', async (port, shown) => {
    const root = await mountSend();
    await startSharing({ ticket: TICKET, fingerprint: FINGERPRINT, ...(port === undefined ? {} : { port }) });
    expect(pageText(root).includes('Listening on UDP port')).toBe(shown);
  });

  it('shows the backend text when the share cannot start, and offers the options again', async () => {
    const root = await mountSend();
    await click(button(root, 'Choose a file'));
    await run(() => shell.last('send_file').fail('Already sharing a file. Stop sharing first.'));
    expect(getText(root, 'Already sharing a file. Stop sharing first.').closest('[role="alert"]')).toBeTruthy();
    expect(getText(root, 'Code type')).toBeTruthy();
    expect(button(root, 'Choose a file').disabled).toBe(false);
    expect(busy).toHaveBeenLastCalledWith(false);
  });

  it('does nothing when the chooser is cancelled and shows an error when it fails', async () => {
    const root = await mountSend();
    shell.on('dialog:folder', () => null);
    await click(button(root, 'Choose a folder'));
    expect(shell.calls('send_file')).toHaveLength(0);
    expect(getText(root, 'No file or folder chosen')).toBeTruthy();

    shell.on('dialog:folder', () => fail('chooser broke'));
    await click(button(root, 'Choose a folder'));
    expect(getText(root, 'chooser broke').closest('[role="alert"]')).toBeTruthy();
  });
});

describe('events of the share', () => {
  it('counts receivers and names the connection path', async () => {
    const root = await mountSend();
    await startSharing();
    await post({ event: 'Sending', data: { receivers: 2 } });
    expect(getText(root, 'Sending…')).toBeTruthy();
    expect(getText(root, '2 people connected. Keep this app open and the device awake.')).toBeTruthy();
    await post({ event: 'Path', data: { path: 'relayed' } });
    expect(getText(root, 'Sending… · Relayed')).toBeTruthy();
    await post({ event: 'Sending', data: { receivers: 1 } });
    await post({ event: 'Path', data: { path: 'direct' } });
    expect(getText(root, 'Sending… · Direct')).toBeTruthy();
    expect(getText(root, '1 person connected. Keep this app open and the device awake.')).toBeTruthy();
  });

  it('on Delivered ends the share, pops the success banner and is no longer busy', async () => {
    const root = await mountSend();
    await startSharing();
    await post({ event: 'Delivered' });
    expect(queryText(root, 'Share this code')).toBeNull();
    expect(getText(root, 'Delivered')).toBeTruthy();
    expect(getText(root, 'The other side got the file. Share another whenever you are ready.')).toBeTruthy();
    const banner = getText(root, 'Delivered. Sharing stopped by itself.').closest('[role="status"]')!;
    expect(banner.querySelector('.pop-in')).toBeTruthy();
    expect(busy).toHaveBeenLastCalledWith(false);
    expect(getText(root, 'report.pdf')).toBeTruthy();
  });

  it('applies Expired in any status, even while the share is still being prepared', async () => {
    const root = await mountSend();
    await click(button(root, 'Choose a file'));
    await post({ event: 'Expired' });
    expect(getText(root, 'Sharing stopped')).toBeTruthy();
    expect(getText(root, 'The download or time limit ran out, so sharing stopped.')).toBeTruthy();
    expect(busy).toHaveBeenLastCalledWith(false);
  });

  it('on TicketUpdated replaces code, link and QR image, keeps the match code and shows the notice', async () => {
    const root = await mountSend();
    await startSharing();
    await click(button(root, 'Show QR code'));
    expect(button(root, 'Hide QR code').getAttribute('aria-expanded')).toBe('true');
    const qr = () => root.querySelector('svg[aria-label="QR code for the receive link"] path')!.getAttribute('d');
    const before = qr();

    await post({ event: 'TicketUpdated', data: { ticket: NEW_TICKET } });
    expect(root.querySelector('.ticket-box')!.getAttribute('title')).toBe(NEW_TICKET);
    expect(root.querySelector('.link-box')!.getAttribute('title')).toBe(shareLink(NEW_TICKET));
    expect(qr()).not.toBe(before);
    expect(root.querySelector('.fingerprint')!.getAttribute('title')).toBe(FINGERPRINT);
    expect(getText(root, 'The network changed, so this is a new code. Copy and send it again.')).toBeTruthy();
    expect(text()).toContain('Listening on UDP port 7823.');
  });

  it('ignores unknown events', async () => {
    const root = await mountSend();
    await startSharing();
    const before = pageText(root);
    await post({ event: 'Progress', data: { done: 1, total: 2 } });
    await post({ event: 'Whatever' });
    expect(pageText(root)).toBe(before);
  });
});

describe('stopping', () => {
  it('stops and says so', async () => {
    const root = await mountSend();
    await startSharing();
    await click(button(root, 'Stop sharing'));
    await run(() => shell.last('stop_sharing').answer('Sharing stopped.'));
    expect(getText(root, 'Sharing stopped')).toBeTruthy();
    expect(getText(root, 'Sharing stopped.')).toBeTruthy();
    expect(queryText(root, 'Share this code')).toBeNull();
    expect(busy).toHaveBeenLastCalledWith(false);
  });

  it('keeps the share on screen when stopping fails, so that it can be stopped again', async () => {
    const root = await mountSend();
    await startSharing();
    await click(button(root, 'Stop sharing'));
    await run(() => shell.last('stop_sharing').fail('internal state error'));
    expect(getText(root, 'Something went wrong')).toBeTruthy();
    expect(getText(root, 'internal state error').closest('[role="alert"]')).toBeTruthy();
    expect(getText(root, 'Share this code')).toBeTruthy();

    await click(button(root, 'Stop sharing'));
    await run(() => shell.last('stop_sharing').answer('Sharing stopped.'));
    expect(getText(root, 'Sharing stopped.')).toBeTruthy();
    expect(queryText(root, 'internal state error')).toBeNull();
  });

  it('drops a stop answer that arrives after the share was delivered', async () => {
    const root = await mountSend();
    await startSharing();
    await click(button(root, 'Stop sharing'));
    await post({ event: 'Delivered' });
    await run(() => shell.last('stop_sharing').answer('Not sharing.'));
    expect(getText(root, 'Delivered')).toBeTruthy();
    expect(queryText(root, 'Sharing stopped')).toBeNull();
  });
});

describe('copying', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('copies the code and the share link, confirming each for 1.5 seconds', async () => {
    shell.on('clipboard', () => null);
    const root = await mountSend();
    await startSharing();

    await click(button(root, 'Copy'));
    expect(shell.last('clipboard').text).toBe(TICKET);
    expect(queryButton(root, 'Copied')).toBeTruthy();
    await click(button(root, 'Copy share link'));
    expect(shell.last('clipboard').text).toBe(shareLink(TICKET));
    expect(root.querySelectorAll('button')).toSatisfy((buttons: NodeListOf<HTMLButtonElement>) =>
      Array.from(buttons).filter((b) => b.textContent === 'Copied').length === 2,
    );

    await run(() => vi.advanceTimersByTimeAsync(1499));
    expect(queryButton(root, 'Copy')).toBeNull();
    await run(() => vi.advanceTimersByTimeAsync(1));
    expect(queryButton(root, 'Copy')).toBeTruthy();
    expect(queryButton(root, 'Copy share link')).toBeTruthy();
  });

  it('shows no confirmation and no error when the clipboard write fails', async () => {
    shell.on('clipboard', () => fail('no clipboard'));
    const root = await mountSend();
    await startSharing();
    await click(button(root, 'Copy'));
    expect(queryButton(root, 'Copied')).toBeNull();
    expect(queryText(root, 'no clipboard')).toBeNull();
    expect(getText(root, 'Waiting for the other side')).toBeTruthy();
  });
});

describe('dropping', () => {
  it('shows the overlay while something is dragged over the window', async () => {
    const root = await mountSend();
    await run(() => shell.emit('drag-over'));
    expect(getText(root, 'Drop to send this file')).toBeTruthy();
    expect(getText(root, 'One file or one folder at a time for now.')).toBeTruthy();
    await run(() => shell.emit('drag-leave'));
    expect(queryText(root, 'Drop to send this file')).toBeNull();
  });

  it('shares the first of three dropped files', async () => {
    const root = await mountSend();
    await run(() => shell.emit('drag-over'));
    await run(() => shell.emit('drop', { paths: ['/x/one.txt', '/x/two.txt', '/x/three.txt'] }));
    expect(queryText(root, 'Drop to send this file')).toBeNull();
    expect(shell.calls('send_file').map((call) => call.args!.path)).toEqual(['/x/one.txt']);
  });

  it('ignores a drop while a share runs or is being prepared, and while the view is hidden', async () => {
    const root = await mountSend();
    await click(button(root, 'Choose a file'));
    await run(() => shell.emit('drop', { paths: ['/x/second.txt'] }));
    await run(() => shell.last('send_file').answer({ ticket: TICKET, fingerprint: FINGERPRINT }));
    await run(() => shell.emit('drop', { paths: ['/x/third.txt'] }));
    expect(shell.calls('send_file')).toHaveLength(1);
    view.unmount();

    await mountSend(false);
    await run(() => shell.emit('drop', { paths: ['/x/hidden.txt'] }));
    expect(shell.calls('send_file')).toHaveLength(1);
  });
});
