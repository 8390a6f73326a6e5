import { useEffect, useRef } from 'preact/hooks';
import { sendFile, stopSharing, type TransferEvent } from '../backend';
import { Channel, onDragDrop, openDialog, writeClipboard } from '../bridge';
import { Banner, ErrorBanner } from '../shared/Banner';
import { FileIcon } from '../shared/icons';
import { shareLink } from '../shared/links';
import { errorText } from '../shared/text';
import { useModel } from '../shared/useModel';
import { FileCard } from './FileCard';
import { ShareOptions } from './ShareOptions';
import { StatusCard } from './StatusCard';
import { TicketCard } from './TicketCard';
import { initialSendState, isSendBusy, reduceSend } from './sendModel';

export interface ViewProps {
  active: boolean;
  onBusyChange: (busy: boolean) => void;
}

const COPIED_MS = 1500;

export function SendView({ active, onBusyChange }: ViewProps) {
  const [state, dispatch, current] = useModel(reduceSend, initialSendState);
  const shown = useRef(active);
  shown.current = active;
  // Only the share the view shows may move it: a channel of an earlier share that
  // still delivers something is ignored.
  const liveChannel = useRef<Channel<TransferEvent> | null>(null);
  const copyTimers = useRef<Record<'code' | 'link', ReturnType<typeof setTimeout> | undefined>>({
    code: undefined,
    link: undefined,
  });

  const busy = isSendBusy(state.status);
  const busyReport = useRef(onBusyChange);
  busyReport.current = onBusyChange;
  useEffect(() => busyReport.current(busy), [busy]);

  const startShare = (path: string) => {
    const before = current();
    if (!shown.current || isSendBusy(before.status)) return;
    dispatch({ type: 'start', path });
    const attempt = current().attempt;
    const channel = new Channel<TransferEvent>((event) => {
      if (liveChannel.current === channel) dispatch({ type: 'event', event });
    });
    liveChannel.current = channel;
    sendFile({
      path,
      ticketType: before.codeType,
      maxDownloads: 1,
      expiresSecs: before.shareEnds,
      onEvent: channel,
    }).then(
      (share) => {
        liveChannel.current = channel;
        dispatch({ type: 'started', share });
      },
      (error: unknown) => dispatch({ type: 'start-failed', attempt, message: errorText(error) }),
    );
  };

  const choose = (mode: 'file' | 'folder') => {
    openDialog(mode).then(
      (path) => {
        if (path !== null) startShare(path);
      },
      (error: unknown) => dispatch({ type: 'failed', message: errorText(error) }),
    );
  };

  const stop = () => {
    const { attempt } = current();
    stopSharing().then(
      () => dispatch({ type: 'stopped', attempt }),
      (error: unknown) => dispatch({ type: 'stop-failed', attempt, message: errorText(error) }),
    );
  };

  const copy = (what: 'code' | 'link') => {
    const share = current().share;
    if (!share) return;
    const text = what === 'code' ? share.ticket : shareLink(share.ticket);
    writeClipboard(text).then(
      () => {
        dispatch({ type: 'copied', what, on: true });
        clearTimeout(copyTimers.current[what]);
        copyTimers.current[what] = setTimeout(() => dispatch({ type: 'copied', what, on: false }), COPIED_MS);
      },
      () => {},
    );
  };

  const startFromDrop = useRef(startShare);
  startFromDrop.current = startShare;
  useEffect(() => {
    let stopListening: (() => void) | null = null;
    let gone = false;
    onDragDrop((drag) => {
      if (drag.type === 'over') dispatch({ type: 'dragging', on: true });
      else if (drag.type === 'leave') dispatch({ type: 'dragging', on: false });
      else {
        dispatch({ type: 'dragging', on: false });
        const first = drag.paths[0];
        if (first !== undefined) startFromDrop.current(first);
      }
    }).then(
      (unlisten) => {
        if (gone) unlisten();
        else stopListening = unlisten;
      },
      () => {},
    );
    return () => {
      gone = true;
      stopListening?.();
      clearTimeout(copyTimers.current.code);
      clearTimeout(copyTimers.current.link);
    };
  }, []);

  const { share, status } = state;
  const showColumn = share !== null || status === 'delivered' || status === 'stopped';

  return (
    <section class={active ? 'view' : 'view view-hidden'} aria-label="Send">
      <h1 class="view-title">Send a file</h1>
      <p class="view-subtitle">Pick a file, share the code, and keep this window open.</p>
      <FileCard
        path={state.path}
        preparing={status === 'preparing'}
        busy={busy}
        onChooseFile={() => choose('file')}
        onChooseFolder={() => choose('folder')}
      />
      {!busy && (
        <ShareOptions
          codeType={state.codeType}
          shareEnds={state.shareEnds}
          onCodeType={(value) => dispatch({ type: 'code-type', value })}
          onShareEnds={(value) => dispatch({ type: 'share-ends', value })}
        />
      )}
      {status === 'preparing' && (
        <Banner tone="info" announce>
          Getting it ready. This takes a moment for big files or folders.
        </Banner>
      )}
      {showColumn && (
        <div class="share-column">
          {share && (
            <TicketCard
              share={share}
              shareEnds={state.shareEndsOfShare}
              notice={state.notice}
              codeCopied={state.codeCopied}
              linkCopied={state.linkCopied}
              qrShown={state.qrShown}
              onCopyCode={() => copy('code')}
              onCopyLink={() => copy('link')}
              onToggleQr={() => dispatch({ type: 'toggle-qr' })}
              onStop={stop}
            />
          )}
          <StatusCard
            status={status}
            receivers={state.receivers}
            connectionPath={state.connectionPath}
            message={state.message}
          />
        </div>
      )}
      {status === 'error' && state.message && <ErrorBanner>{state.message}</ErrorBanner>}
      {state.dragging && (
        <div class="drop-overlay">
          <FileIcon size={30} />
          <div class="drop-title">Drop to send this file</div>
          <div class="drop-line">One file or one folder at a time for now.</div>
        </div>
      )}
    </section>
  );
}
