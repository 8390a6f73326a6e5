import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Diagnostics } from '../../src/backend';
import { DiagnosticsDialog } from '../../src/footer/DiagnosticsDialog';
import { diagnosticsSummary, relayInUse } from '../../src/footer/diagnosticsText';
import { FakeShell, fail } from '../support/fakeShell';
import { button, click, getText, mount, pressKey, queryText, run, type Mounted } from '../support/dom';
import { render } from 'preact';
import { act } from 'preact/test-utils';

const RECORD: Diagnostics = {
  nodeId: 'a'.repeat(64),
  relayReachable: true,
  natType: 'Cone NAT',
  homeRelay: 'https://eu.relay.zof.example./',
  relays: [
    { url: 'https://eu.relay.zof.example./', latencyMs: 0, preferred: true },
    { url: 'https://us.relay.zof.example:8443/', latencyMs: null, preferred: false },
  ],
};

let shell: FakeShell;
let dialog: Mounted;
let onClose: ReturnType<typeof vi.fn>;

async function mountDialog(open = true) {
  onClose = vi.fn();
  dialog = await mount(<DiagnosticsDialog open={open} onClose={onClose} />);
  return dialog.container;
}

/** Re-renders the mounted dialog with another `open`. */
const setOpen = (open: boolean) =>
  run(() => act(() => render(<DiagnosticsDialog open={open} onClose={onClose} />, dialog.container)));

beforeEach(() => {
  shell = new FakeShell().install();
});

afterEach(() => {
  dialog.unmount();
  shell.uninstall();
  vi.useRealTimers();
});

describe('DiagnosticsDialog', () => {
  it('asks nothing and draws nothing while closed', async () => {
    const root = await mountDialog(false);
    expect(root.innerHTML).toBe('');
    expect(shell.requests).toHaveLength(0);
  });

  it('shows the record with host names only', async () => {
    shell.on('get_diagnostics', () => RECORD);
    const root = await mountDialog();
    const card = root.querySelector('[role="dialog"]')!;
    expect(card.getAttribute('aria-label')).toBe('Diagnostics');
    expect(getText(root, 'Safe to share with support. It never shows codes or file paths.')).toBeTruthy();
    expect(getText(root, 'Connected')).toBeTruthy();
    expect(getText(root, 'eu.relay.zof.example').previousElementSibling!.textContent).toBe('Using');
    expect(getText(root, 'eu.relay.zof.example · preferred').nextElementSibling!.textContent).toBe('0 ms');
    expect(getText(root, 'us.relay.zof.example').nextElementSibling!.textContent).toBe('no answer');
    expect(getText(root, 'Cone NAT')).toBeTruthy();
    expect(root.textContent).not.toContain('https://');
    expect(queryText(root, 'No relay is reachable.')).toBeNull();
  });

  it('warns when no relay is reachable and explains an unmeasured NAT', async () => {
    shell.on('get_diagnostics', () => ({ ...RECORD, relayReachable: false, natType: 'Not measured' }));
    const root = await mountDialog();
    expect(getText(root, 'Not reachable')).toBeTruthy();
    expect(queryText(root, 'Using')).toBeNull();
    expect(
      getText(root, 'UDP reachability is not measured on this relay setup. Transfers still work through the relay.'),
    ).toBeTruthy();
    const warning =
      'No relay is reachable. Check VPN, proxy, or firewall settings. If your system showed a network access prompt ' +
      'for zof, allow it. Without relay access, transfers outside your local network fail.';
    expect(getText(root, warning)).toBeTruthy();
  });

  it('shows a failure with no rows and nothing to copy', async () => {
    shell.on('get_diagnostics', () => fail('could not bind an endpoint: address in use'));
    const root = await mountDialog();
    expect(getText(root, 'could not bind an endpoint: address in use').closest('[role="alert"]')).toBeTruthy();
    expect(root.querySelector('.diag-row')).toBeNull();
    expect(button(root, 'Copy diagnostics').disabled).toBe(true);
  });

  it('copies the summary and confirms it for 1.5 seconds', async () => {
    vi.useFakeTimers();
    shell.on('get_diagnostics', () => RECORD).on('clipboard', () => null);
    const root = await mountDialog();
    await click(button(root, 'Copy diagnostics'));
    expect(shell.last('clipboard').text).toBe(diagnosticsSummary(RECORD));
    expect(button(root, 'Copied')).toBeTruthy();
    await run(() => vi.advanceTimersByTimeAsync(1500));
    expect(button(root, 'Copy diagnostics')).toBeTruthy();
  });

  it('closes with Close, Escape and the backdrop, not with a click on the card', async () => {
    shell.on('get_diagnostics', () => RECORD);
    const root = await mountDialog();
    const card = root.querySelector<HTMLElement>('[role="dialog"]')!;
    await click(card);
    expect(onClose).not.toHaveBeenCalled();
    await click(button(root, 'Close'));
    await pressKey(card, 'Escape');
    await click(card.parentElement!);
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it('asks again at each opening and keeps only the newest answer', async () => {
    const root = await mountDialog();
    const first = shell.last('get_diagnostics');
    await setOpen(false);
    await setOpen(true);
    const second = shell.last('get_diagnostics');
    expect(second).not.toBe(first);
    await run(() => second.answer({ ...RECORD, natType: 'Symmetric NAT' }));
    await run(() => first.answer(RECORD));
    expect(getText(root, 'Symmetric NAT')).toBeTruthy();
    expect(queryText(root, 'Cone NAT')).toBeNull();
  });
});

describe('the copied summary', () => {
  it('lists node, reachability, NAT, home relay and each relay, by host name', () => {
    expect(diagnosticsSummary(RECORD)).toBe(
      [
        `node: ${'a'.repeat(64)}`,
        'relay reachable: yes',
        'nat: Cone NAT',
        'home relay: eu.relay.zof.example',
        'relay eu.relay.zof.example: 0 ms (preferred)',
        'relay us.relay.zof.example: no answer',
      ].join('\n'),
    );
    expect(diagnosticsSummary({ ...RECORD, relayReachable: false, homeRelay: null, relays: [] })).toBe(
      [`node: ${'a'.repeat(64)}`, 'relay reachable: no', 'nat: Cone NAT', 'home relay: none'].join('\n'),
    );
  });
});

describe('the relay in use', () => {
  const preferredOnly = { ...RECORD, homeRelay: null };
  const nonePreferred = { ...preferredOnly, relays: RECORD.relays.map((relay) => ({ ...relay, preferred: false })) };
  it.each([
    ['the home relay', RECORD, 'eu.relay.zof.example'],
    ['else the preferred relay', { ...preferredOnly, relays: [...RECORD.relays].reverse() }, 'eu.relay.zof.example'],
    ['nothing without either', nonePreferred, null],
    ['nothing when unreachable', { ...RECORD, relayReachable: false }, null],
  ])('is %s', (_case, record, host) => {
    expect(relayInUse(record)).toBe(host);
  });
});
