import { useMemo } from 'preact/hooks';
import { qrDrawing } from './qr';

export function QrCode({ text, label }: { text: string; label: string }) {
  const drawing = useMemo(() => qrDrawing(text), [text]);
  return (
    <svg
      class="qr-image"
      role="img"
      aria-label={label}
      viewBox={`0 0 ${drawing.size} ${drawing.size}`}
      shape-rendering="crispEdges"
    >
      <rect width={drawing.size} height={drawing.size} fill="#ffffff" />
      <path d={drawing.path} fill="#000000" />
    </svg>
  );
}
