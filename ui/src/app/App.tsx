import { useEffect, useRef, useState } from 'preact/hooks';
import { takePendingTickets } from '../backend';
import { destroyWindow, listen, onCloseRequested, type Unlisten } from '../bridge';
import { DiagnosticsDialog } from '../footer/DiagnosticsDialog';
import { ReceiveView, type IncomingTicket } from '../receive/ReceiveView';
import { SendView } from '../send/SendView';
import { QuitDialog, type BusyFlags } from './QuitDialog';
import { Sidebar, type ViewName } from './Sidebar';

export const OPEN_URL_EVENT = 'zof-open-url';

/** Each arrival is a new record, so the same ticket twice still reaches the Receive view. */
export function withArrivals(previous: IncomingTicket | null, tickets: string[]): IncomingTicket | null {
  return tickets.reduce<IncomingTicket | null>(
    (record, ticket) => ({ ticket, nonce: (record?.nonce ?? 0) + 1 }),
    previous,
  );
}

export function App() {
  const [shown, setShown] = useState<ViewName>('send');
  const [diagnosticsOpen, setDiagnosticsOpen] = useState(false);
  const [incomingTicket, setIncomingTicket] = useState<IncomingTicket | null>(null);
  const [quitConfirm, setQuitConfirm] = useState<BusyFlags | null>(null);
  // Read only when the window is asked to close; a change redraws nothing.
  const busy = useRef<BusyFlags>({ send: false, receive: false });
  const quitting = useRef(false);

  const arrive = (tickets: string[]) => {
    if (tickets.length === 0) return;
    setShown('receive');
    setIncomingTicket((previous) => withArrivals(previous, tickets));
  };

  const quit = () => {
    quitting.current = true;
    destroyWindow().catch(() => {});
  };

  useEffect(() => {
    document.documentElement.dataset.zofReady = '1';

    const subscriptions: Unlisten[] = [];
    let gone = false;
    const keep = (unlisten: Unlisten) => {
      if (gone) unlisten();
      else subscriptions.push(unlisten);
    };

    takePendingTickets().then(
      (tickets) => {
        if (!gone && Array.isArray(tickets)) arrive(tickets.filter((t) => typeof t === 'string'));
      },
      () => {},
    );
    listen<string>(OPEN_URL_EVENT, (ticket) => {
      if (typeof ticket === 'string') arrive([ticket]);
    }).then(keep, () => {});
    onCloseRequested(() => {
      const flags = busy.current;
      if (quitting.current || !(flags.send || flags.receive)) quit();
      else setQuitConfirm({ ...flags });
    }).then(keep, () => {});

    return () => {
      gone = true;
      subscriptions.forEach((unlisten) => unlisten());
    };
  }, []);

  return (
    <div class="app">
      <Sidebar shown={shown} onShow={setShown} onDiagnostics={() => setDiagnosticsOpen(true)} />
      <main class="content">
        <SendView active={shown === 'send'} onBusyChange={(on) => (busy.current = { ...busy.current, send: on })} />
        <ReceiveView
          active={shown === 'receive'}
          incomingTicket={incomingTicket}
          onBusyChange={(on) => (busy.current = { ...busy.current, receive: on })}
        />
      </main>
      <DiagnosticsDialog open={diagnosticsOpen} onClose={() => setDiagnosticsOpen(false)} />
      {quitConfirm && <QuitDialog flags={quitConfirm} onQuit={quit} onStay={() => setQuitConfirm(null)} />}
    </div>
  );
}
