import { describe, expect, it } from 'vitest';
import { MODULE_UNITS, qrDrawing } from '../../src/send/qr';

// Capacities at level M: version 1 holds 14 bytes, version 2 holds 26. The same
// lengths of digits would fit version 1 in numeric mode (34 digits), and 15 bytes
// would fit version 1 at level L (17): the sizes below pin level M and byte mode.
const modules = (text: string) => qrDrawing(text).size / MODULE_UNITS;

describe('qrDrawing', () => {
  it.each([
    ['a'.repeat(14), 21],
    ['a'.repeat(15), 25],
    ['1'.repeat(15), 25],
    ['a'.repeat(26), 25],
    ['a'.repeat(27), 29],
  ])('a text of %#: %s modules wide', (text, width) => {
    expect(modules(text)).toBe(width);
  });

  it('draws a typical share link with no quiet zone: the finder pattern touches the corner', () => {
    const { path } = qrDrawing(`https://zof.example/r#blob${'a'.repeat(60)}`);
    // The top-left finder pattern's first row is seven dark modules from the origin.
    expect(path.startsWith(`M0 0h${7 * MODULE_UNITS}v${MODULE_UNITS}`)).toBe(true);
  });
});
