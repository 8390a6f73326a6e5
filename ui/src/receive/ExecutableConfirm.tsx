import { Modal } from '../shared/Modal';
import { baseName } from '../shared/text';

interface ExecutableConfirmProps {
  savedName: string;
  onCancel: () => void;
  onOpen: () => void;
}

export function ExecutableConfirm({ savedName, onCancel, onOpen }: ExecutableConfirmProps) {
  return (
    <Modal role="alertdialog" label="Confirm opening executable file" onClose={onCancel}>
      <h2 class="card-title">Open this file?</h2>
      <p class="modal-text">
        {baseName(savedName)} can run programs on this computer. Open it only if you trust the sender.
      </p>
      <div class="modal-actions">
        <button type="button" class="btn btn-ghost" data-autofocus onClick={onCancel}>
          Cancel
        </button>
        <button type="button" class="btn btn-primary" onClick={onOpen}>
          Open anyway
        </button>
      </div>
    </Modal>
  );
}
