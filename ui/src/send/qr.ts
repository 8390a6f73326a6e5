import qrcode from 'qrcode-generator';

/** Units per module in the drawing; the style sheet scales the whole image. */
export const MODULE_UNITS = 6;

export interface QrDrawing {
  /** Edge length in units (modules × MODULE_UNITS); there is no quiet zone. */
  size: number;
  /** One path covering every dark module, runs of a row merged into one rectangle. */
  path: string;
}

/**
 * Error-correction level M, the smallest version that holds the text, byte mode
 * with every character taken as one byte (the generator's default conversion).
 */
export function qrDrawing(text: string): QrDrawing {
  const code = qrcode(0, 'M');
  code.addData(text, 'Byte');
  code.make();
  const count = code.getModuleCount();
  const parts: string[] = [];
  for (let row = 0; row < count; row += 1) {
    let col = 0;
    while (col < count) {
      if (!code.isDark(row, col)) {
        col += 1;
        continue;
      }
      const start = col;
      while (col < count && code.isDark(row, col)) col += 1;
      const width = (col - start) * MODULE_UNITS;
      parts.push(`M${start * MODULE_UNITS} ${row * MODULE_UNITS}h${width}v${MODULE_UNITS}h-${width}z`);
    }
  }
  return { size: count * MODULE_UNITS, path: parts.join('') };
}
