import { useEffect, useRef } from 'preact/hooks';
import {
  cancelReceive,
  decodeQrTicket,
  openReceived,
  pauseReceive,
  receiveFile,
  revealReceived,
  type TransferEvent,
} from '../backend';
import { Channel, downloadsDir, openDialog } from '../bridge';
import { Banner, ErrorBanner } from '../shared/Banner';
import { FolderIcon, LinkIcon } from '../shared/icons';
import { errorText, isExecutableName, stripWhitespace } from '../shared/text';
import { useModel } from '../shared/useModel';
import { CodeDetails } from './CodeDetails';
import { ExecutableConfirm } from './ExecutableConfirm';
import { FinishedBlock } from './FinishedBlock';
import { PreviewBox } from './PreviewBox';
import { TransferProgress } from './TransferProgress';
import { canStart, initialReceiveState, reduceReceive } from './receiveModel';
import { rememberSaveDir, rememberedSaveDir } from './saveFolder';
import { useCodeLookups } from './useCodeLookups';

export interface IncomingTicket {
  ticket: string;
  nonce: number;
}

interface ReceiveViewProps {
  active: boolean;
  incomingTicket: IncomingTicket | null;
  onBusyChange: (busy: boolean) => void;
}

export function ReceiveView({ active, incomingTicket, onBusyChange }: ReceiveViewProps) {
  const [state, dispatch, current] = useModel(reduceReceive, () => ({
    ...initialReceiveState(),
    saveDir: rememberedSaveDir(),
  }));
  const alive = useRef(true);
  const folderChosen = useRef(false);
  // Only the newest download's channel may move the view.
  const liveChannel = useRef<Channel<TransferEvent> | null>(null);
  const finishedBlock = useRef<HTMLDivElement>(null);

  const previewNow = useCodeLookups(state.code, active, dispatch, current);

  const busy = state.status === 'receiving';
  const busyReport = useRef(onBusyChange);
  busyReport.current = onBusyChange;
  useEffect(() => busyReport.current(busy), [busy]);

  useEffect(() => {
    if (current().saveDir === null) {
      downloadsDir().then(
        (dir) => {
          // A folder the user picked meanwhile wins over the default.
          if (dir && alive.current && !folderChosen.current) dispatch({ type: 'save-dir', dir });
        },
        () => {},
      );
    }
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (incomingTicket) dispatch({ type: 'incoming', ticket: incomingTicket.ticket });
  }, [incomingTicket]);

  const finished = state.status === 'finished';
  useEffect(() => {
    if (finished) finishedBlock.current?.scrollIntoView?.({ block: 'nearest' });
  }, [finished]);

  const chooseFolder = () => {
    openDialog('saveFolder').then(
      (dir) => {
        if (dir === null) return;
        folderChosen.current = true;
        dispatch({ type: 'save-dir', dir });
        rememberSaveDir(dir);
      },
      (error: unknown) => dispatch({ type: 'failed', message: errorText(error) }),
    );
  };

  const readQrPicture = () => {
    openDialog('picture')
      .then((path) => (path === null ? null : decodeQrTicket(path)))
      .then(
        (ticket) => {
          if (ticket !== null) dispatch({ type: 'qr-decoded', ticket });
        },
        (error: unknown) => dispatch({ type: 'failed', message: errorText(error) }),
      );
  };

  const start = () => {
    const before = current();
    if (!canStart(before)) return;
    dispatch({ type: 'start' });
    const attempt = current().attempt;
    const channel = new Channel<TransferEvent>((event) => {
      if (liveChannel.current === channel) dispatch({ type: 'event', event, now: performance.now() });
    });
    liveChannel.current = channel;
    receiveFile({ ticket: stripWhitespace(before.code), saveDir: before.saveDir ?? '', onEvent: channel }).then(
      (outcome) => dispatch({ type: 'received', attempt, outcome }),
      (error: unknown) => dispatch({ type: 'receive-failed', attempt, text: errorText(error) }),
    );
  };

  const control = (kind: 'pause' | 'cancel') => {
    const now = current();
    if (now.status !== 'receiving' || now.controlPending !== null) return;
    dispatch({ type: 'control', kind });
    (kind === 'pause' ? pauseReceive() : cancelReceive()).catch((error: unknown) =>
      dispatch({ type: 'control-failed', message: errorText(error) }),
    );
  };

  const openFile = () => {
    const now = current();
    if (now.savedName !== null && isExecutableName(now.savedName) && !now.confirmOpen) {
      dispatch({ type: 'confirm-open', on: true });
      return;
    }
    dispatch({ type: 'confirm-open', on: false });
    dispatch({ type: 'launch-error', text: '' });
    openReceived().catch((error: unknown) => dispatch({ type: 'launch-error', text: errorText(error) }));
  };

  const reveal = () => {
    dispatch({ type: 'launch-error', text: '' });
    revealReceived().catch((error: unknown) => dispatch({ type: 'launch-error', text: errorText(error) }));
  };

  const stripped = stripWhitespace(state.code);
  const pending = state.controlPending;

  return (
    <section class={active ? 'view' : 'view view-hidden'} aria-label="Receive">
      <h1 class="view-title">Receive a file</h1>
      <p class="view-subtitle">Paste the code from the sender, then download the file.</p>
      <section class="card receive-card">
        <div class="card-head">
          <div class="icon-square">
            <LinkIcon size={20} />
          </div>
          <div>
            <h2 class="card-title" id="transfer-code-title">
              Transfer code
            </h2>
            <p class="card-sub">Paste the code the sender shared with you.</p>
          </div>
        </div>
        <textarea
          class="input code-input"
          rows={3}
          value={state.code}
          placeholder="Paste the code here"
          aria-labelledby="transfer-code-title"
          spellcheck={false}
          autocomplete="off"
          autocapitalize="off"
          autocorrect="off"
          onInput={(event) => dispatch({ type: 'edit', code: event.currentTarget.value })}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
              event.preventDefault();
              previewNow();
            }
          }}
        />
        <button type="button" class="btn btn-ghost btn-small qr-upload" disabled={busy} onClick={readQrPicture}>
          Upload a QR picture instead
        </button>
        {state.inspection && !busy && <CodeDetails inspection={state.inspection} />}
        {stripped !== '' && <PreviewBox preview={state.preview} reading={state.reading} error={state.previewError} />}
        <div class="folder-row">
          <button type="button" class="btn btn-ghost" onClick={chooseFolder}>
            <FolderIcon size={16} />
            {state.saveDir !== null ? 'Change save folder' : 'Choose save folder'}
          </button>
          <span class="folder-path" title={state.saveDir ?? undefined}>
            {state.saveDir ?? 'No folder chosen'}
          </span>
        </div>
        {busy ? (
          <div class="button-pair">
            <button
              type="button"
              class="btn btn-ghost btn-large"
              disabled={pending !== null}
              onClick={() => control('pause')}
            >
              {pending === 'pause' ? 'Pausing…' : 'Pause'}
            </button>
            <button
              type="button"
              class="btn btn-danger btn-large"
              disabled={pending !== null}
              onClick={() => control('cancel')}
            >
              {pending === 'cancel' ? 'Cancelling…' : 'Cancel'}
            </button>
          </div>
        ) : (
          <button
            type="button"
            class="btn btn-primary btn-large btn-block"
            disabled={!canStart(state)}
            title={state.reading ? 'Reading the code. One moment…' : undefined}
            onClick={start}
          >
            {state.paused ? 'Resume download' : 'Start receiving'}
          </button>
        )}
        <TransferProgress
          status={state.status}
          progress={state.progress}
          speed={state.speed}
          connectionPath={state.connectionPath}
        />
        {finished && (
          <FinishedBlock
            blockRef={finishedBlock}
            savedName={state.savedName}
            fromCache={state.fromCache}
            launchError={state.launchError}
            onOpen={openFile}
            onReveal={reveal}
          />
        )}
        {state.status === 'idle' && state.message && (
          <Banner tone="info" announce>
            {state.message}
          </Banner>
        )}
        {state.status === 'error' && state.message && <ErrorBanner>{state.message}</ErrorBanner>}
      </section>
      <p class="quiet-line">Encrypted end to end. No account. Checked while it downloads.</p>
      {/* Outside the card: its backdrop filter would pin a fixed backdrop to the card. */}
      {finished && state.confirmOpen && state.savedName !== null && (
        <ExecutableConfirm
          savedName={state.savedName}
          onCancel={() => dispatch({ type: 'confirm-open', on: false })}
          onOpen={openFile}
        />
      )}
    </section>
  );
}
