// One zof per user: later launches hand their arguments to the running
// window and end; a zof link among them becomes a ticket for the page, any
// other argument only brings the window to the front. Also the link a first
// launch starts with, the deep-link registration, and zof without a display.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  Window, ZOF, endAll, focusedWindow, removeTree, runZof, startXvfb, takeFocus, tempDir, tool, userEnv,
  waitFor, xWindows,
} from './lib/harness.mjs';
import { startRelay } from './lib/relay.mjs';

const ticketInField = `const f = document.querySelector('textarea.code-input'); return f && f.value;`;

describe('single instance and deep links', () => {
  let x, relay, root, w;

  before(async () => {
    x = await startXvfb();
    relay = await startRelay();
    root = tempDir('zof-window-instance-');
    // Started with a link: its ticket waits for the page.
    w = await Window.open({
      root: join(root, 'first'),
      display: x.display,
      env: relay.env(),
      args: ['zof://receive?ticket=blobatstart'],
    });
    await w.record();
  });

  after(async () => {
    await w?.close();
    await relay?.stop();
    await x?.stop();
    endAll();
    removeTree(root);
  });

  test('a link the program starts with reaches the Receive view', async () => {
    assert.equal(await w.waitScript('the ticket in the code field', ticketInField), 'blobatstart');
    assert.equal(await w.text('section.view:not(.view-hidden) h1'), 'Receive a file');
  });

  test('the scheme is registered for the user: desktop entry and default handler', () => {
    const entry = readFileSync(join(w.env.XDG_DATA_HOME, 'applications', 'com.tolva.zof.desktop'), 'utf8');
    assert.match(entry, /^MimeType=x-scheme-handler\/zof;$/m);
    // The build tree's path holds no reserved character, so it stands unquoted.
    assert.ok(entry.includes(`\nExec=${ZOF} %u\n`), entry);
    const list = readFileSync(join(w.env.XDG_CONFIG_HOME, 'mimeapps.list'), 'utf8');
    assert.match(list, /^\[Default Applications\]\nx-scheme-handler\/zof=com\.tolva\.zof\.desktop;$/m);
    // What xdg-open will use.
    assert.equal(tool('xdg-mime', ['query', 'default', 'x-scheme-handler/zof'], w.env).trim(), 'com.tolva.zof.desktop');
  });

  test('a second launch with a zof link hands the ticket over, leaves one window and ends', async () => {
    const id = w.xid();
    const second = await runZof(['zof://receive?ticket=blob%20second+x%0A'], w.env, 15000);
    assert.deepEqual([second.code, second.stderr], [0, '']);
    await w.waitScript('the second ticket', `return window.__zofRecord.emits.some(([n]) => n === 'zof-open-url');`);
    const opened = (await w.recorded()).emits.filter(([n]) => n === 'zof-open-url');
    assert.deepEqual(opened, [['zof-open-url', '"blobsecondx"']]);
    assert.equal(await w.waitScript('the field', `${ticketInField.replace('return f && f.value;', 'return f && f.value === "blobsecondx";')}`), true);
    assert.deepEqual(xWindows(w.env), [id]);
  });

  test('xdg-open with a zof link reaches the running window', async () => {
    const before = (await w.recorded()).emits.length;
    tool('xdg-open', ['zof://receive?ticket=blobxdg'], w.env, 20000);
    await w.waitScript('the xdg-open ticket', `return window.__zofRecord.emits.length > ${before};`);
    assert.deepEqual((await w.recorded()).emits.slice(before), [['zof-open-url', '"blobxdg"']]);
    assert.equal(xWindows(w.env).length, 1);
  });

  test('a second launch with anything else only focuses the window', async () => {
    const id = w.xid();
    for (const arg of ['hello world', 'https://example.com/?ticket=blobhttp', 'zof://send?ticket=blobsend']) {
      const other = await takeFocus(w.env);
      try {
        assert.equal(focusedWindow(w.env), other.id);
        const before = (await w.recorded()).emits.length;
        const second = await runZof([arg], w.env, 15000);
        assert.deepEqual([second.code, second.stderr], [0, ''], arg);
        await waitFor(`the focus back on zof after "${arg}"`, () => focusedWindow(w.env) === id, 10000);
        assert.equal((await w.recorded()).emits.length, before, arg);
        assert.deepEqual(xWindows(w.env), [id]);
      } finally {
        await other.release();
      }
    }
    assert.equal(await w.execute(ticketInField), 'blobxdg');
  });

  test('without a display: one clear line and a failure; the terminal commands still work', async () => {
    const env = userEnv(join(root, 'headless'), '', relay.env());
    delete env.DISPLAY;
    for (const args of [[], ['zof://receive?ticket=blobnodisplay']]) {
      const r = await runZof(args, env, 15000);
      assert.deepEqual([r.code, r.stderr], [
        1,
        'zof: the window needs a graphical session (no display found); the terminal commands work without one ' +
          '(see zof --help)\n',
      ]);
    }
    const version = await runZof(['--version'], env);
    assert.deepEqual([version.code, version.stdout], [0, '0.1.0\n']);

    const file = join(root, 'headless', 'hello.txt');
    writeFileSync(file, 'hello\n');
    const send = spawn(ZOF, ['send', file], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    try {
      let out = '';
      send.stdout.setEncoding('utf8').on('data', (c) => (out += c));
      await waitFor('a ticket from zof send', () => /\bblob[a-z2-7]{20,}/.test(out), 30000);
    } finally {
      send.kill('SIGINT');
      await new Promise((r) => (send.exitCode !== null ? r() : send.once('exit', r)));
    }
  });
});
