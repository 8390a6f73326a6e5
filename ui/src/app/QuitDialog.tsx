import { Modal } from '../shared/Modal';

export interface BusyFlags {
  send: boolean;
  receive: boolean;
}

export function quitSentence({ send, receive }: BusyFlags): string {
  if (send && receive) return 'A file is downloading and a file is being shared. Quitting stops both.';
  if (receive) return 'A file is still downloading. Quitting stops it (progress stays saved for Resume).';
  return 'A file is still being shared. Quitting stops the share.';
}

interface QuitDialogProps {
  flags: BusyFlags;
  onQuit: () => void;
  onStay: () => void;
}

export function QuitDialog({ flags, onQuit, onStay }: QuitDialogProps) {
  return (
    <Modal role="alertdialog" label="Confirm quit" onClose={onStay}>
      <h2 class="card-title">Quit zof?</h2>
      <p class="modal-text">{quitSentence(flags)}</p>
      <div class="modal-actions button-pair">
        <button type="button" class="btn btn-danger" onClick={onQuit}>
          Quit anyway
        </button>
        <button type="button" class="btn btn-ghost" data-autofocus onClick={onStay}>
          Stay
        </button>
      </div>
    </Modal>
  );
}
