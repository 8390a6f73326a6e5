import { describe, expect, it } from 'vitest';
import { hostOf, RECEIVE_PAGE_URL, shareLink } from '../../src/shared/links';
import { baseName, errorText, isExecutableName, shortenMiddle, stripWhitespace } from '../../src/shared/text';

describe('baseName', () => {
  it.each([
    ['/home/ann/report.pdf', 'report.pdf'],
    ['C:\\Users\\Ann\\Photos', 'Photos'],
    ['C:\\Users/ann\\mixed/last.txt', 'last.txt'],
    ['plain.txt', 'plain.txt'],
    ['/home/ann/folder/', '/home/ann/folder/'],
    ['', ''],
  ])('%s gives %s', (path, name) => {
    expect(baseName(path)).toBe(name);
  });
});

describe('stripWhitespace', () => {
  it.each([
    [' blob aa\tbb\r\ncc ', 'blobaabbcc'],
    ['blob\u00a0aa\u2003bb\u3000cc\u0085dd\u2028', 'blobaabbccdd'],
    ['blobaabb', 'blobaabb'],
    [' \n\t', ''],
  ])('%j gives %j', (text, stripped) => {
    expect(stripWhitespace(text)).toBe(stripped);
  });
});

describe('isExecutableName', () => {
  it.each([
    ['setup.EXE', true],
    ['run.bat', true],
    ['Tool.AppImage', true],
    ['start.desktop', true],
    ['script.ps1', true],
    ['photo.exe.jpg', false],
    ['README', false],
    ['report.pdf', false],
    ['archive.exe.', false],
  ])('%s is %s', (name, executable) => {
    expect(isExecutableName(name)).toBe(executable);
  });
});

describe('shortenMiddle', () => {
  const alphabet = 'abcdefghijklmnopqrstuvwxyz';
  it.each([
    ['', ''],
    [alphabet.slice(0, 25), alphabet.slice(0, 25)],
    [alphabet, 'abcdefghijklmn…qrstuvwxyz'],
  ])('%s reads %s', (text, shown) => {
    expect(shortenMiddle(text)).toBe(shown);
  });

  it('counts characters, not halves of surrogate pairs', () => {
    const text = '😀'.repeat(26);
    expect(shortenMiddle(text)).toBe(`${'😀'.repeat(14)}…${'😀'.repeat(10)}`);
  });
});

describe('hostOf', () => {
  it.each([
    ['https://relay.zof.example./', 'relay.zof.example'],
    ['https://relay.zof.example:8443/path?q=1', 'relay.zof.example'],
    ['https://euc1-1.relay.example', 'euc1-1.relay.example'],
    ['not a url', 'not a url'],
    ['', ''],
  ])('%s gives %s', (url, host) => {
    expect(hostOf(url)).toBe(host);
  });
});

describe('shareLink', () => {
  it('is the receive page, "#" and the ticket', () => {
    expect(shareLink('blobabc')).toBe(`${RECEIVE_PAGE_URL}#blobabc`);
    expect(new URL(shareLink('blobabc')).pathname).toBe('/r');
  });
});

describe('errorText', () => {
  it.each([
    [new Error('Download paused.'), 'Download paused.'],
    [{ message: 'from an object' }, 'from an object'],
    ['plain text', 'plain text'],
    [42, '42'],
    [null, 'null'],
  ])('%s reads %s', (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});
