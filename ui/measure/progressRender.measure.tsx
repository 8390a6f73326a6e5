import { it } from 'vitest';
import { ReceiveView } from '../src/receive/ReceiveView';
import { FakeShell } from '../tests/support/fakeShell';
import { button, click, mount, queryButton, run, typeInto } from '../tests/support/dom';

const EVENTS = 100;
const ROUNDS = 10;

// How long the Receive view takes to apply one Progress event and redraw, with the
// bridge, the reducer, Preact and the DOM library in the loop (not a real browser).
it(`applies ${EVENTS} Progress events`, async () => {
  const shell = new FakeShell()
    .install()
    .on('inspect_ticket', () => ({ fingerprint: 'e'.repeat(64), kind: 'id', relays: [], addrs: [] }))
    .on('preview_ticket', () => ({ name: 'big.iso', size: 4 * 1024 ** 3, files: 1 }));
  window.localStorage.setItem('zof.saveDir', '/tmp/in');
  const view = await mount(<ReceiveView active incomingTicket={null} onBusyChange={() => {}} />);
  const field = view.container.querySelector('textarea')!;
  await typeInto(field, `blob${'a'.repeat(60)}`);
  await new Promise((resolve) => setTimeout(resolve, 650));
  await run(() => {});

  const perEvent: number[] = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    await click(queryButton(view.container, 'Resume download') ?? button(view.container, 'Start receiving'));
    const channel = shell.last('receive_file').args!.onEvent as number;
    const total = 4 * 1024 ** 3;
    const started = performance.now();
    for (let i = 1; i <= EVENTS; i += 1) {
      await run(() => shell.event(channel, { event: 'Progress', data: { done: (total / EVENTS) * i, total } }));
    }
    perEvent.push((performance.now() - started) / EVENTS);
    await run(() => shell.last('receive_file').fail('Download paused.'));
  }
  view.unmount();
  shell.uninstall();

  const sorted = [...perEvent].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)]!;
  console.log(
    `Progress events: ${EVENTS} per round, ${ROUNDS} rounds; ms per event (apply + redraw): ` +
      `median ${median.toFixed(3)}, rounds ${perEvent.map((v) => v.toFixed(3)).join(' ')}`,
  );
});
