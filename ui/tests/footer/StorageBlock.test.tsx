import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { StorageBlock } from '../../src/footer/StorageBlock';
import { FakeShell, fail } from '../support/fakeShell';
import { button, click, getText, mount, queryText, run, type Mounted } from '../support/dom';

let shell: FakeShell;
let block: Mounted;

beforeEach(() => {
  shell = new FakeShell().install();
});

afterEach(() => {
  block.unmount();
  shell.uninstall();
  vi.useRealTimers();
});

describe('StorageBlock', () => {
  it.each([
    [{ bytes: 1536, caches: 1 }, '1.5 KB · 1 folder', false],
    [{ bytes: 3_145_728, caches: 2 }, '3.0 MB · 2 folders', false],
    [{ bytes: 0, caches: 0 }, 'Empty', true],
    [fail('cannot locate app data'), 'Empty', true],
  ])('for %o reads %s', async (answer, line, disabled) => {
    shell.on('get_cache_info', () => answer);
    block = await mount(<StorageBlock />);
    expect(getText(block.container, 'Download cache')).toBeTruthy();
    expect(getText(block.container, line)).toBeTruthy();
    expect(button(block.container, 'Clear').disabled).toBe(disabled);
    expect(queryText(block.container, 'cannot locate app data')).toBeNull();
  });

  it('asks again every ten seconds', async () => {
    vi.useFakeTimers();
    let bytes = 0;
    shell.on('get_cache_info', () => ({ bytes, caches: bytes ? 1 : 0 }));
    block = await mount(<StorageBlock />);
    bytes = 2048;
    await run(() => vi.advanceTimersByTimeAsync(9_999));
    expect(shell.calls('get_cache_info')).toHaveLength(1);
    await run(() => vi.advanceTimersByTimeAsync(1));
    expect(shell.calls('get_cache_info')).toHaveLength(2);
    expect(getText(block.container, '2.0 KB · 1 folder')).toBeTruthy();
  });

  it('clears, reports what was freed and shows the new size', async () => {
    let info = { bytes: 3_145_728, caches: 2 };
    shell.on('get_cache_info', () => info);
    block = await mount(<StorageBlock />);
    await click(button(block.container, 'Clear'));
    expect(button(block.container, 'Clearing…').disabled).toBe(true);
    info = { bytes: 0, caches: 0 };
    await run(() => shell.last('clear_cache').answer({ removed: 2, freedBytes: 3_145_728 }));
    expect(getText(block.container, 'Cleared 3.0 MB (2 folders).').getAttribute('role')).toBe('status');
    expect(getText(block.container, 'Empty')).toBeTruthy();
    expect(button(block.container, 'Clear').disabled).toBe(true);
  });

  it('shows a failed clearing in red and keeps the size it showed', async () => {
    shell.on('get_cache_info', () => ({ bytes: 1536, caches: 1 }));
    block = await mount(<StorageBlock />);
    await click(button(block.container, 'Clear'));
    const message = 'A download is running; pause or cancel it before clearing the cache.';
    await run(() => shell.last('clear_cache').fail(message));
    expect(getText(block.container, message).getAttribute('role')).toBe('alert');
    expect(getText(block.container, '1.5 KB · 1 folder')).toBeTruthy();
    expect(button(block.container, 'Clear').disabled).toBe(false);
  });
});
