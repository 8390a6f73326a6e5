import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ProgressBar } from '../../src/receive/ProgressBar';
import { ReceiveView } from '../../src/receive/ReceiveView';
import { SAVE_DIR_KEY } from '../../src/receive/saveFolder';
import { FakeShell, fail } from '../support/fakeShell';
import {
  button,
  click,
  getText,
  mount,
  pageText,
  pressKey,
  queryButton,
  queryText,
  run,
  typeInto,
  type Mounted,
} from '../support/dom';

const TICKET = `blob${'c'.repeat(60)}`;
const INFO = { fingerprint: 'e'.repeat(64), kind: 'id', relays: [], addrs: [] };
const PREVIEW = { name: 'shared/Holiday photos', size: 3_145_728, files: 12 };
const MB = 1024 * 1024;

let shell: FakeShell;
let view: Mounted;
let busy: ReturnType<typeof vi.fn>;

async function mountReceive() {
  busy = vi.fn();
  view = await mount(<ReceiveView active incomingTicket={null} onBusyChange={busy} />);
  return view.container;
}

const field = () => view.container.querySelector<HTMLTextAreaElement>('textarea')!;
const wait = (ms: number) => run(() => vi.advanceTimersByTimeAsync(ms));
const text = () => pageText(view.container);
const post = (message: unknown, call = shell.last('receive_file')) =>
  run(() => shell.event(call.args!.onEvent as number, message));

/** Types a code and lets its preview come back. */
async function enterCode(code = TICKET) {
  await typeInto(field(), code);
  await wait(600);
}

async function startReceiving() {
  await enterCode();
  await click(button(view.container, 'Start receiving'));
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance'] });
  window.localStorage.clear();
  window.localStorage.setItem(SAVE_DIR_KEY, '/home/ann/Incoming');
  shell = new FakeShell()
    .install()
    .on('inspect_ticket', () => INFO)
    .on('preview_ticket', () => PREVIEW)
    .on('downloadsDir', () => '/home/ann/Downloads');
});

afterEach(() => {
  view.unmount();
  shell.uninstall();
  vi.useRealTimers();
});

describe('the save folder', () => {
  it('starts with the remembered folder', async () => {
    const root = await mountReceive();
    expect(getText(root, '/home/ann/Incoming')).toBeTruthy();
    expect(getText(root, 'Change save folder')).toBeTruthy();
    expect(shell.calls('downloadsDir')).toHaveLength(0);
  });

  it('falls back to the Downloads folder without remembering it', async () => {
    window.localStorage.clear();
    const root = await mountReceive();
    expect(getText(root, '/home/ann/Downloads')).toBeTruthy();
    expect(window.localStorage.getItem(SAVE_DIR_KEY)).toBeNull();
  });

  it('remembers a chosen folder; a cancelled chooser changes nothing; a failing one is an error', async () => {
    const root = await mountReceive();
    shell.on('dialog:saveFolder', () => '/media/usb');
    await click(button(root, 'Change save folder'));
    expect(getText(root, '/media/usb')).toBeTruthy();
    expect(window.localStorage.getItem(SAVE_DIR_KEY)).toBe('/media/usb');

    shell.on('dialog:saveFolder', () => null);
    await click(button(root, 'Change save folder'));
    expect(getText(root, '/media/usb')).toBeTruthy();

    shell.on('dialog:saveFolder', () => fail('no chooser'));
    await click(button(root, 'Change save folder'));
    expect(getText(root, 'no chooser').closest('[role="alert"]')).toBeTruthy();
  });
});

describe('reading the code', () => {
  it('inspects, previews and receives the code without its whitespace', async () => {
    const root = await mountReceive();
    await enterCode(` ${TICKET.slice(0, 20)}\n${TICKET.slice(20, 40)} \t${TICKET.slice(40)}\r\n`);
    await click(button(root, 'Start receiving'));
    expect(shell.last('inspect_ticket').args).toEqual({ ticket: TICKET });
    expect(shell.last('preview_ticket').args).toEqual({ ticket: TICKET });
    expect(shell.last('receive_file').args).toEqual({
      ticket: TICKET,
      saveDir: '/home/ann/Incoming',
      onEvent: expect.any(Number),
    });
  });

  it('inspects every change at once but previews only 600 ms after the last one', async () => {
    const root = await mountReceive();
    for (const code of ['b', 'bl', 'blo', 'blob', 'blobx']) {
      await typeInto(field(), code);
      await wait(100);
    }
    expect(shell.calls('inspect_ticket')).toHaveLength(5);
    expect(shell.calls('preview_ticket')).toHaveLength(0);
    expect(getText(root, 'Reading the code…')).toBeTruthy();
    expect(button(root, 'Start receiving').disabled).toBe(true);
    expect(button(root, 'Start receiving').title).toBe('Reading the code. One moment…');

    await wait(499);
    expect(shell.calls('preview_ticket')).toHaveLength(0);
    await wait(1);
    expect(shell.calls('preview_ticket').map((call) => call.args!.ticket)).toEqual(['blobx']);
    expect(getText(root, 'Holiday photos')).toBeTruthy();
    expect(getText(root, '3.0 MB, 12 files. Read straight from the code.')).toBeTruthy();
    expect(button(root, 'Start receiving').disabled).toBe(false);
  });

  it('previews at once on Enter', async () => {
    await mountReceive();
    await typeInto(field(), TICKET);
    await pressKey(field(), 'Enter');
    expect(shell.calls('preview_ticket')).toHaveLength(1);
    expect(field().value).toBe(TICKET);
    await wait(600);
    expect(shell.calls('preview_ticket')).toHaveLength(1);
  });

  it('drops answers to an older code', async () => {
    shell.on('preview_ticket', () => new Promise(() => {})).on('inspect_ticket', () => new Promise(() => {}));
    const root = await mountReceive();
    await enterCode('blobold');
    await enterCode('blobnew');
    const [oldPreview, newPreview] = shell.calls('preview_ticket');
    const [oldInspect, newInspect] = shell.calls('inspect_ticket');

    await run(() => oldPreview!.answer({ name: 'old.txt', size: 1, files: 1 }));
    await run(() => oldInspect!.answer({ ...INFO, fingerprint: 'old'.repeat(8) }));
    expect(queryText(root, 'old.txt')).toBeNull();
    expect(queryText(root, 'Code details')).toBeNull();
    expect(getText(root, 'Reading the code…')).toBeTruthy();

    await run(() => newPreview!.answer({ name: 'new.txt', size: 1, files: 1 }));
    await run(() => newInspect!.answer(INFO));
    expect(getText(root, 'new.txt')).toBeTruthy();
    expect(getText(root, 'Code details')).toBeTruthy();
  });

  it('shows a failed preview in the box and still lets the download start', async () => {
    shell.on('preview_ticket', () => fail('could not reach the sender: timed out'));
    const root = await mountReceive();
    await enterCode();
    const error = getText(root, 'could not reach the sender: timed out');
    expect(error.closest('.preview-box')).toBeTruthy();
    expect(button(root, 'Start receiving').disabled).toBe(false);
  });

  it('shows what the code holds, and nothing when inspection fails', async () => {
    shell.on('inspect_ticket', () => ({
      ...INFO,
      kind: 'full',
      relays: ['https://relay.zof.example./'],
      addrs: ['192.0.2.7:7823', '[2001:db8::7]:7823'],
    }));
    const root = await mountReceive();
    await enterCode();
    expect(getText(root, 'Full. The address travels with the code.')).toBeTruthy();
    expect(getText(root, 'https://relay.zof.example./')).toBeTruthy();
    expect(getText(root, '[2001:db8::7]:7823')).toBeTruthy();
    expect(root.querySelectorAll('.inspector-row')).toHaveLength(4);

    shell.on('inspect_ticket', () => ({ ...INFO, kind: 'id' }));
    await enterCode(`${TICKET}x`);
    expect(getText(root, 'Short. The address is looked up when you connect.')).toBeTruthy();

    shell.on('inspect_ticket', () => fail('not a ticket'));
    await enterCode('nonsense');
    expect(queryText(root, 'Code details')).toBeNull();
    expect(queryText(root, 'not a ticket')).toBeNull();
  });

  it('puts a decoded QR picture into the field, and shows why one cannot be read', async () => {
    shell.on('dialog:picture', () => '/home/ann/code.png').on('decode_qr_ticket', () => TICKET);
    const root = await mountReceive();
    await click(button(root, 'Upload a QR picture instead'));
    expect(shell.last('decode_qr_ticket').args).toEqual({ path: '/home/ann/code.png' });
    expect(field().value).toBe(TICKET);

    shell.on('decode_qr_ticket', () => fail('No QR code found in the picture.'));
    await click(button(root, 'Upload a QR picture instead'));
    expect(getText(root, 'No QR code found in the picture.').closest('[role="alert"]')).toBeTruthy();
  });
});

describe('a download', () => {
  it('runs from connecting through progress to saved', async () => {
    const root = await mountReceive();
    await startReceiving();
    expect(busy).toHaveBeenLastCalledWith(true);
    expect(getText(root, 'Connecting to the sender…')).toBeTruthy();
    expect(button(root, 'Upload a QR picture instead').disabled).toBe(true);
    expect(queryText(root, 'Code details')).toBeNull();

    await post({ event: 'Progress', data: { done: 0, total: 10 * MB } });
    expect(queryText(root, 'Connecting to the sender…')).toBeNull();
    expect(getText(root, '0%')).toBeTruthy();
    expect(root.querySelector('.speed-line')).toBeNull();

    await wait(1000);
    await post({ event: 'Path', data: { path: 'direct' } });
    await post({ event: 'Progress', data: { done: 5 * MB, total: 10 * MB } });
    expect(root.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('50');
    expect(getText(root, '5.0 MB of 10.0 MB')).toBeTruthy();
    expect(getText(root, '5.0 MB/s · 1s left · Direct')).toBeTruthy();
    expect(getText(root, 'Keep this device awake. If it sleeps, Resume picks up where it stopped.')).toBeTruthy();

    // The figure is refreshed at most every 500 ms; the bar follows every event.
    await wait(400);
    await post({ event: 'Progress', data: { done: 9 * MB, total: 10 * MB } });
    expect(getText(root, '90%')).toBeTruthy();
    expect(getText(root, '5.0 MB/s · 0s left · Direct')).toBeTruthy();

    await post({ event: 'Progress', data: { done: 10 * MB, total: 10 * MB } });
    await post({ event: 'Finished' });
    expect(busy).toHaveBeenLastCalledWith(false);
    expect(getText(root, 'Saved.')).toBeTruthy();
    await run(() => shell.last('receive_file').answer({ name: 'Holiday photos (2)', fromCache: true }));
    expect(
      getText(root, 'Saved as Holiday photos (2). Already on this device, brought back from the cache.'),
    ).toBeTruthy();
    expect(getText(root, '100%')).toBeTruthy();
    expect(queryText(root, 'Keep this device awake. If it sleeps, Resume picks up where it stopped.')).toBeNull();
    expect(button(root, 'Start receiving').disabled).toBe(false);
  });

  it('pauses, offers to resume, and resumes with the same code and folder on a new speed baseline', async () => {
    const root = await mountReceive();
    await startReceiving();
    const first = shell.last('receive_file');
    await post({ event: 'Progress', data: { done: 0, total: 10 * MB } });
    await wait(1000);
    await post({ event: 'Progress', data: { done: 2 * MB, total: 10 * MB } });

    await click(button(root, 'Pause'));
    expect(shell.calls('pause_receive')).toHaveLength(1);
    expect(button(root, 'Pausing…').disabled).toBe(true);
    expect(button(root, 'Cancel').disabled).toBe(true);
    await run(() => shell.last('pause_receive').answer('Download paused.'));
    await run(() => first.fail('Download paused.'));
    expect(getText(root, 'Download paused. You can resume any time.').closest('[role="status"]')).toBeTruthy();
    expect(busy).toHaveBeenLastCalledWith(false);

    await click(button(root, 'Resume download'));
    const second = shell.last('receive_file');
    expect(second).not.toBe(first);
    expect(second.args).toEqual({ ticket: TICKET, saveDir: '/home/ann/Incoming', onEvent: expect.any(Number) });
    expect(second.args!.onEvent).not.toBe(first.args!.onEvent);

    await post({ event: 'Progress', data: { done: 6 * MB, total: 10 * MB } }, second);
    await post({ event: 'Progress', data: { done: 9 * MB, total: 10 * MB } }, first);
    expect(getText(root, '60%')).toBeTruthy();
    expect(root.querySelector('.speed-line')).toBeNull();
    await wait(1000);
    await post({ event: 'Progress', data: { done: 7 * MB, total: 10 * MB } }, second);
    expect(getText(root, '1.0 MB/s · 3s left')).toBeTruthy();
  });

  it('after a pause, editing the code turns Resume back into Start', async () => {
    const root = await mountReceive();
    await startReceiving();
    await run(() => shell.last('receive_file').fail('Download paused.'));
    expect(queryButton(root, 'Resume download')).toBeTruthy();
    await typeInto(field(), `${TICKET} `);
    expect(queryButton(root, 'Resume download')).toBeNull();
    expect(queryButton(root, 'Start receiving')).toBeTruthy();
  });

  it('cancelling clears the form; the remembered folder stays stored', async () => {
    const root = await mountReceive();
    await startReceiving();
    await click(button(root, 'Cancel'));
    expect(button(root, 'Cancelling…').disabled).toBe(true);
    await run(() => shell.last('receive_file').fail('Download cancelled.'));
    expect(field().value).toBe('');
    expect(getText(root, 'No folder chosen')).toBeTruthy();
    expect(getText(root, 'Choose save folder')).toBeTruthy();
    expect(getText(root, 'Download cancelled.').closest('[role="status"]')).toBeTruthy();
    expect(queryText(root, 'Holiday photos')).toBeNull();

    await enterCode();
    expect(button(root, 'Start receiving').disabled).toBe(true);
    expect(window.localStorage.getItem(SAVE_DIR_KEY)).toBe('/home/ann/Incoming');
  });

  it.each([
    ['the download fails', 'receive_file', 'Not enough free space in the save folder.'],
    ['a pause request fails', 'pause_receive', 'internal state error'],
  ])('shows the backend text when %s', async (_case, cmd, message) => {
    const root = await mountReceive();
    await startReceiving();
    if (cmd === 'pause_receive') await click(button(root, 'Pause'));
    await run(() => shell.last(cmd).fail(message));
    expect(getText(root, message).closest('[role="alert"]')).toBeTruthy();
    expect(button(root, 'Start receiving').disabled).toBe(false);
    expect(busy).toHaveBeenLastCalledWith(false);
  });

  it('editing the code after it finished removes the saved banner and the progress bar', async () => {
    const root = await mountReceive();
    await startReceiving();
    await post({ event: 'Progress', data: { done: 4, total: 4 } });
    await post({ event: 'Finished' });
    expect(root.querySelector('[role="progressbar"]')).toBeTruthy();
    await typeInto(field(), `${TICKET}d`);
    expect(root.querySelector('[role="progressbar"]')).toBeNull();
    expect(queryButton(root, 'Open file')).toBeNull();
    expect(text()).not.toContain('Saved');
  });
});

describe('opening what arrived', () => {
  async function finishWith(name: string) {
    const root = await mountReceive();
    await startReceiving();
    await post({ event: 'Finished' });
    await run(() => shell.last('receive_file').answer({ name, fromCache: false }));
    return root;
  }

  it.each(['install.bat', 'Tool.AppImage'])('asks before opening %s', async (name) => {
    shell.on('open_received', () => 'Opened.');
    const root = await finishWith(name);
    await click(button(root, 'Open file'));
    const dialog = root.querySelector('[role="alertdialog"]')!;
    expect(dialog.getAttribute('aria-label')).toBe('Confirm opening executable file');
    expect(getText(dialog, 'Open this file?')).toBeTruthy();
    expect(getText(dialog, `${name} can run programs on this computer. Open it only if you trust the sender.`)).toBeTruthy();
    expect(shell.calls('open_received')).toHaveLength(0);

    await click(button(dialog, 'Open anyway'));
    expect(shell.calls('open_received')).toHaveLength(1);
    expect(root.querySelector('[role="alertdialog"]')).toBeNull();
  });

  it('closes the confirmation with Cancel, with Escape and with a click beside it', async () => {
    const root = await finishWith('run.sh');
    const dialog = () => root.querySelector('[role="alertdialog"]');
    await click(button(root, 'Open file'));
    await click(button(dialog()!, 'Cancel'));
    expect(dialog()).toBeNull();
    await click(button(root, 'Open file'));
    await pressKey(dialog()!, 'Escape');
    expect(dialog()).toBeNull();
    await click(button(root, 'Open file'));
    await click(dialog()!.parentElement!);
    expect(dialog()).toBeNull();
    expect(shell.calls('open_received')).toHaveLength(0);
  });

  it('opens other files at once and shows launch failures under the buttons', async () => {
    shell.on('open_received', () => fail('No application is set to open this file.'));
    shell.on('reveal_received', () => 'Opened.');
    const root = await finishWith('report.pdf');
    await click(button(root, 'Open file'));
    expect(shell.calls('open_received')).toHaveLength(1);
    const error = getText(root, 'No application is set to open this file.');
    expect(error.closest('[role="alert"]')!.closest('.finished-block')).toBeTruthy();

    await click(button(root, 'Show in folder'));
    expect(shell.calls('reveal_received')).toHaveLength(1);
    expect(queryText(root, 'No application is set to open this file.')).toBeNull();
  });
});

describe('ProgressBar', () => {
  it.each([
    [0, 0, '0%'],
    [5, 0, '0%'],
    [1, 3, '33%'],
    [2, 3, '67%'],
    [15, 10, '100%'],
  ])('%s of %s shows %s', async (done, total, percent) => {
    view = await mount(<ProgressBar done={done} total={total} />);
    expect(getText(view.container, percent)).toBeTruthy();
    expect(view.container.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe(
      percent.replace('%', ''),
    );
    expect(view.container.querySelector<HTMLElement>('.progress-fill')!.style.width).toBe(percent);
  });
});
