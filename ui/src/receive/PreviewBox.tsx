import type { PreviewInfo } from '../backend';
import { formatBytes } from '../shared/format';
import { baseName } from '../shared/text';

interface PreviewBoxProps {
  preview: PreviewInfo | null;
  reading: boolean;
  error: string;
}

export function previewLine(preview: PreviewInfo): string {
  const files = preview.files > 1 ? `, ${preview.files} files` : '';
  return `${formatBytes(preview.size)}${files}. Read straight from the code.`;
}

export function PreviewBox({ preview, reading, error }: PreviewBoxProps) {
  return (
    <div class="preview-box">
      {preview ? (
        <>
          <div class="preview-name">{baseName(preview.name)}</div>
          <div class="preview-line">{previewLine(preview)}</div>
        </>
      ) : reading ? (
        <div class="preview-line">Reading the code…</div>
      ) : error ? (
        <div class="preview-error" role="alert">{error}</div>
      ) : null}
    </div>
  );
}
