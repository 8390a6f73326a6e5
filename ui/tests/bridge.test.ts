import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  Channel,
  destroyWindow,
  downloadsDir,
  inShell,
  invoke,
  listen,
  onCloseRequested,
  onDragDrop,
  openDialog,
  OUTSIDE_SHELL_MESSAGE,
  writeClipboard,
  type DragDropEvent,
} from '../src/bridge';

const posted: Array<Record<string, unknown>> = [];
const native = () => window.__zofBridge!;
const lastId = () => posted[posted.length - 1]!.id as number;

describe('inside the shell', () => {
  beforeEach(() => {
    posted.length = 0;
    window.webkit = {
      messageHandlers: { zof: { postMessage: (text: string) => posted.push(JSON.parse(text)) } },
    };
  });
  afterEach(() => {
    delete window.webkit;
  });

  it('posts each request as JSON text and resolves it with its own answer, in any order', async () => {
    const first = invoke('preview_ticket', { ticket: 'blobaa' });
    const second = openDialog('picture');
    const third = downloadsDir();
    expect(posted).toEqual([
      { kind: 'invoke', id: expect.any(Number), cmd: 'preview_ticket', args: { ticket: 'blobaa' } },
      { kind: 'dialog', id: expect.any(Number), mode: 'picture' },
      { kind: 'downloadsDir', id: expect.any(Number) },
    ]);
    const [a, b, c] = posted.map((message) => message.id as number);
    expect(new Set([a, b, c]).size).toBe(3);

    native().resolve(c!, 1, 'null');
    native().resolve(a!, 1, JSON.stringify({ name: 'x', size: 1, files: 1 }));
    native().resolve(b!, 1, JSON.stringify('/tmp/code.png'));
    await expect(first).resolves.toEqual({ name: 'x', size: 1, files: 1 });
    await expect(second).resolves.toBe('/tmp/code.png');
    await expect(third).resolves.toBeNull();
  });

  it('rejects with the backend message word for word', async () => {
    const call = invoke('receive_file', {});
    native().resolve(lastId(), 0, JSON.stringify('Download paused.'));
    const failure = await call.catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe('Download paused.');
  });

  it('ignores a second answer and answers to unknown ids', async () => {
    const call = invoke('stop_sharing');
    const id = lastId();
    native().resolve(id, 1, JSON.stringify('Sharing stopped.'));
    native().resolve(id, 0, JSON.stringify('late'));
    native().resolve(9999, 1, 'null');
    await expect(call).resolves.toBe('Sharing stopped.');
  });

  it('passes a channel as its number and delivers its messages in order', () => {
    const received: unknown[] = [];
    const channel = new Channel<unknown>((message) => received.push(message));
    const other = new Channel<unknown>(() => received.push('wrong channel'));
    void invoke('receive_file', { ticket: 't', saveDir: '/d', onEvent: channel });
    expect(posted[0]!.args).toEqual({ ticket: 't', saveDir: '/d', onEvent: channel.id });
    expect(other.id).not.toBe(channel.id);

    const events = [
      { event: 'Progress', data: { done: 1, total: 9 } },
      { event: 'Path', data: { path: 'direct' } },
      { event: 'Progress', data: { done: 9, total: 9 } },
      { event: 'Finished' },
    ];
    for (const event of events) native().event(channel.id, JSON.stringify(event));
    expect(received).toEqual(events);

    channel.close();
    native().event(channel.id, JSON.stringify({ event: 'Finished' }));
    expect(received).toHaveLength(events.length);
  });

  it('keeps delivering to the others when one handler throws', async () => {
    const seen: string[] = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const stops = await Promise.all([
      listen<string>('zof-open-url', () => {
        throw new Error('broken handler');
      }),
      listen<string>('zof-open-url', (ticket) => seen.push(ticket)),
    ]);
    native().emit('zof-open-url', JSON.stringify('blobzz'));
    stops.forEach((stop) => stop());
    expect(seen).toEqual(['blobzz']);
    expect(errors).toHaveBeenCalledTimes(1);
  });

  it('hands application events to listeners until they unlisten', async () => {
    const tickets: string[] = [];
    const unlisten = await listen<string>('zof-open-url', (ticket) => tickets.push(ticket));
    native().emit('zof-open-url', JSON.stringify('bloba'));
    native().emit('something-else', 'null');
    unlisten();
    native().emit('zof-open-url', JSON.stringify('blobb'));
    expect(tickets).toEqual(['bloba']);
  });

  it('reports drags and the dropped paths', async () => {
    const seen: DragDropEvent[] = [];
    await onDragDrop((event) => seen.push(event));
    native().emit('drag-over', 'null');
    native().emit('drag-leave', 'null');
    native().emit('drop', JSON.stringify({ paths: ['/a b/#1.txt', '/c'] }));
    expect(seen).toEqual([{ type: 'over' }, { type: 'leave' }, { type: 'drop', paths: ['/a b/#1.txt', '/c'] }]);
  });

  it('subscribes to close requests and destroys the window on demand', async () => {
    let closes = 0;
    await onCloseRequested(() => (closes += 1));
    expect(posted).toEqual([{ kind: 'subscribe', event: 'close-requested' }]);
    native().emit('close-requested', 'null');
    expect(closes).toBe(1);
    await destroyWindow();
    expect(posted[1]).toEqual({ kind: 'destroyWindow' });
  });

  it('writes the clipboard through the native side', async () => {
    const write = writeClipboard('blob text');
    expect(posted[0]).toEqual({ kind: 'clipboard', id: expect.any(Number), text: 'blob text' });
    native().resolve(lastId(), 1, 'null');
    await expect(write).resolves.toBeUndefined();
  });
});

describe('outside the shell', () => {
  it('posts nothing and fails every call at once with the desktop-only message', async () => {
    expect(inShell()).toBe(false);
    const calls: Array<Promise<unknown>> = [
      invoke('take_pending_tickets'),
      openDialog('file'),
      writeClipboard('x'),
      downloadsDir(),
      listen('zof-open-url', () => {}),
      onDragDrop(() => {}),
      onCloseRequested(() => {}),
      destroyWindow(),
    ];
    for (const call of calls) await expect(call).rejects.toThrow(OUTSIDE_SHELL_MESSAGE);
  });
});
