import { baseName } from '../shared/text';
import { CheckIcon, FileIcon } from '../shared/icons';

interface FileCardProps {
  path: string | null;
  preparing: boolean;
  busy: boolean;
  onChooseFile: () => void;
  onChooseFolder: () => void;
}

export function FileCard({ path, preparing, busy, onChooseFile, onChooseFolder }: FileCardProps) {
  return (
    <section class="card file-card">
      <div class="icon-square icon-square-large">
        <FileIcon size={26} />
      </div>
      <div class="file-card-text">
        <div class="file-name" title={path ?? undefined}>
          {path ? baseName(path) : 'No file or folder chosen'}
        </div>
        <div class="file-card-sub">
          {path ? (
            <span class="pill pill-green">
              <CheckIcon size={14} />
              Selected
            </span>
          ) : (
            'Pick a file or a folder, or drop either anywhere in this window.'
          )}
        </div>
      </div>
      <div class="file-card-actions">
        <button type="button" class="btn btn-primary" disabled={busy} onClick={onChooseFile}>
          {preparing ? 'Preparing…' : 'Choose a file'}
        </button>
        <button type="button" class="btn btn-ghost" disabled={busy} onClick={onChooseFolder}>
          Choose a folder
        </button>
      </div>
    </section>
  );
}
