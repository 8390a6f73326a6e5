import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../../src/app/App';
import { quitSentence } from '../../src/app/QuitDialog';
import { FakeShell } from '../support/fakeShell';
import { button, click, getText, mount, pressKey, run, typeInto, type Mounted } from '../support/dom';

let shell: FakeShell;
let app: Mounted;

const receiveView = () => app.container.querySelector<HTMLElement>('section[aria-label="Receive"]')!;
const sendView = () => app.container.querySelector<HTMLElement>('section[aria-label="Send"]')!;
const codeField = () => receiveView().querySelector('textarea')!;
const quitDialog = () => app.container.querySelector<HTMLElement>('[role="alertdialog"][aria-label="Confirm quit"]');
const destroyed = () => shell.notices.filter((notice) => notice.kind === 'destroyWindow').length;
const requestClose = () => run(() => shell.emit('close-requested'));

beforeEach(() => {
  delete document.documentElement.dataset.zofReady;
  shell = new FakeShell()
    .install()
    .on('take_pending_tickets', () => [])
    .on('get_cache_info', () => ({ bytes: 0, caches: 0 }))
    .on('inspect_ticket', () => new Promise(() => {}))
    .on('downloadsDir', () => '/home/ann/Downloads');
});

afterEach(() => {
  vi.useRealTimers();
  app.unmount();
  shell.uninstall();
});

describe('the frame', () => {
  it('starts on the Send view with both views built, marks itself ready and subscribes to close requests', async () => {
    app = await mount(<App />);
    expect(document.documentElement.dataset.zofReady).toBe('1');
    expect(sendView().classList.contains('view-hidden')).toBe(false);
    expect(receiveView().classList.contains('view-hidden')).toBe(true);
    expect(button(app.container, 'Send').getAttribute('aria-current')).toBe('page');
    expect(shell.notices).toContainEqual({ kind: 'subscribe', event: 'close-requested' });
    expect(shell.calls('take_pending_tickets')).toHaveLength(1);
  });

  it('switches views without disturbing a running share', async () => {
    shell.on('dialog:file', () => '/tmp/a.txt');
    app = await mount(<App />);
    await click(button(sendView(), 'Choose a file'));
    await run(() => shell.last('send_file').answer({ ticket: 'blobaaaa', fingerprint: 'f'.repeat(64), port: null }));
    await click(button(app.container, 'Receive'));
    expect(sendView().classList.contains('view-hidden')).toBe(true);
    await run(() => shell.event(shell.channelOf('send_file'), { event: 'Sending', data: { receivers: 1 } }));
    await click(button(app.container, 'Send'));
    expect(getText(sendView(), '1 person connected. Keep this app open and the device awake.')).toBeTruthy();
    expect(shell.calls('stop_sharing')).toHaveLength(0);
  });

  it('works outside the desktop application without pending tickets or subscriptions', async () => {
    shell.uninstall();
    app = await mount(<App />);
    expect(document.documentElement.dataset.zofReady).toBe('1');
    expect(shell.requests).toHaveLength(0);
    expect(getText(app.container, 'No folder chosen')).toBeTruthy();
    await click(button(sendView(), 'Choose a file'));
    expect(getText(sendView(), 'This works only in the zof desktop application, not in a plain browser.')).toBeTruthy();
  });
});

describe('incoming tickets', () => {
  it('shows the Receive view with the last of two tickets pending at start', async () => {
    shell.on('take_pending_tickets', () => ['blobfirst', 'blobsecond']);
    app = await mount(<App />);
    expect(receiveView().classList.contains('view-hidden')).toBe(false);
    expect(codeField().value).toBe('blobsecond');
  });

  it('puts the same ticket into the field again after the user edited it', async () => {
    app = await mount(<App />);
    await run(() => shell.emit('zof-open-url', 'blobsame'));
    expect(codeField().value).toBe('blobsame');
    await typeInto(codeField(), 'blobsame-edited');
    await click(button(app.container, 'Send'));
    await run(() => shell.emit('zof-open-url', 'blobsame'));
    expect(receiveView().classList.contains('view-hidden')).toBe(false);
    expect(codeField().value).toBe('blobsame');
  });

  it('switches to a running download but leaves it and its field alone', async () => {
    shell.on('preview_ticket', () => ({ name: 'x', size: 1, files: 1 }));
    vi.useFakeTimers();
    app = await mount(<App />);
    await run(() => shell.emit('zof-open-url', 'blobrunning'));
    await run(() => vi.advanceTimersByTimeAsync(600));
    await click(button(receiveView(), 'Start receiving'));
    await click(button(app.container, 'Send'));

    await run(() => shell.emit('zof-open-url', 'blobother'));
    expect(receiveView().classList.contains('view-hidden')).toBe(false);
    expect(codeField().value).toBe('blobrunning');
    expect(button(receiveView(), 'Pause')).toBeTruthy();
    expect(shell.calls('receive_file')).toHaveLength(1);
  });
});

describe('closing the window', () => {
  it('closes at once while nothing runs', async () => {
    app = await mount(<App />);
    await requestClose();
    expect(destroyed()).toBe(1);
    expect(quitDialog()).toBeNull();
  });

  it('asks while a share is being prepared; Stay, Escape and the backdrop keep the window', async () => {
    shell.on('dialog:file', () => '/tmp/big-folder');
    app = await mount(<App />);
    await click(button(sendView(), 'Choose a file'));

    await requestClose();
    expect(getText(quitDialog()!, 'Quit zof?')).toBeTruthy();
    expect(getText(quitDialog()!, 'A file is still being shared. Quitting stops the share.')).toBeTruthy();
    await click(button(quitDialog()!, 'Stay'));
    expect(quitDialog()).toBeNull();

    await requestClose();
    await pressKey(quitDialog()!, 'Escape');
    expect(quitDialog()).toBeNull();

    await requestClose();
    await click(quitDialog()!);
    expect(quitDialog()).not.toBeNull();
    await click(quitDialog()!.parentElement!);
    expect(quitDialog()).toBeNull();
    expect(destroyed()).toBe(0);
  });

  it('after Quit anyway nothing stops the window from closing', async () => {
    shell.on('dialog:file', () => '/tmp/big-folder');
    app = await mount(<App />);
    await click(button(sendView(), 'Choose a file'));
    await requestClose();
    await click(button(quitDialog()!, 'Quit anyway'));
    expect(destroyed()).toBe(1);
    await requestClose();
    expect(destroyed()).toBe(2);
  });

  it.each([
    [{ send: true, receive: true }, 'A file is downloading and a file is being shared. Quitting stops both.'],
    [{ send: false, receive: true }, 'A file is still downloading. Quitting stops it (progress stays saved for Resume).'],
    [{ send: true, receive: false }, 'A file is still being shared. Quitting stops the share.'],
  ])('with %o the dialog says: %s', (flags, sentence) => {
    expect(quitSentence(flags)).toBe(sentence);
  });
});
