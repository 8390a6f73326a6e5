import { describe, expect, it } from 'vitest';
import { formatBytes, formatEta, formatSpeed } from '../../src/shared/format';

describe('formatBytes', () => {
  it.each([
    [-1, 'n/a'],
    [Number.NaN, 'n/a'],
    [Number.POSITIVE_INFINITY, 'n/a'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    // Just under 100 KB keeps its one decimal, even where it rounds up to 100.
    [102_399, '100.0 KB'],
    [102_400, '100 KB'],
    [1_048_576, '1.0 MB'],
    [3_145_728, '3.0 MB'],
    [1024 ** 4, '1.0 TB'],
    [1024 ** 5, '1024 TB'],
  ])('%s bytes reads %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('formatSpeed', () => {
  it.each([
    [-0.5, 'n/a'],
    [Number.NaN, 'n/a'],
    [0, '0 B/s'],
    [1023.5, '1.0 KB/s'],
    [1536.4, '1.5 KB/s'],
    [2_621_440, '2.5 MB/s'],
  ])('%s bytes per second reads %s', (speed, text) => {
    expect(formatSpeed(speed)).toBe(text);
  });
});

describe('formatEta', () => {
  it.each([
    [-1, 'n/a'],
    [Number.POSITIVE_INFINITY, 'n/a'],
    [0, '0s left'],
    [59.4, '59s left'],
    [59.5, '1m left'],
    [61, '1m 1s left'],
    [3599, '59m 59s left'],
    [3600, '1h left'],
    [3659, '1h left'],
    [7325, '2h 2m left'],
  ])('%s seconds reads %s', (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });
});
