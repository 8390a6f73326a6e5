// One zof window and what its page reaches through the bridge: the built-in
// page and its policy, command answers and failures word for word, the shell
// facilities (clipboard, Downloads folder, drag and drop with real paths),
// foreign origins kept out, and the close request the page may refuse.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  Window, endAll, removeTree, runZof, running, startXvfb, tempDir, tool, waitFor, xWindows, xtool,
} from './lib/harness.mjs';
import { startRelay } from './lib/relay.mjs';

describe('the window', () => {
  let x, relay, root, w;

  before(async () => {
    x = await startXvfb();
    relay = await startRelay();
    root = tempDir('zof-window-shell-');
    w = await Window.open({ root, display: x.display, env: relay.env() });
    await w.record();
  });

  after(async () => {
    await w?.close();
    await relay?.stop();
    await x?.stop();
    endAll();
    removeTree(root);
  });

  test('opens as one window titled zof showing the built-in page', async () => {
    assert.equal(await w.session.url(), 'zofapp://app/index.html');
    assert.equal(await w.execute('return document.title;'), 'zof');
    assert.equal(await w.text('h1.view-title'), 'Send a file');
    assert.deepEqual(await w.execute('return [innerWidth, innerHeight];'), [1000, 720]);
    assert.equal(xWindows(w.env).length, 1);
    const hints = tool('xprop', ['-id', w.xid(), 'WM_NORMAL_HINTS'], w.env);
    assert.match(hints, /program specified minimum size: 880 by 600/);
    // Every response of the built-in scheme carries its type and the policy.
    const headers = await w.execute(`return fetch('./assets/zof.css').then((r) =>
        [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')]);`);
    assert.deepEqual(headers, [
      200,
      'text/css; charset=utf-8',
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; " +
        "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    ]);
    assert.equal(await w.execute(`return fetch('./nothing.js').then((r) => r.status);`), 404);
  });

  test('command answers and failures reach the page word for word', async () => {
    // The terminal runs the same command layer: its message is the reference.
    const inspected = await runZof(['inspect', 'not-a-ticket'], w.env);
    assert.equal(inspected.code, 1);
    const inspectMessage = inspected.stderr.split('\n')[0];
    assert.ok(inspectMessage.length > 0);

    const cases = [
      ['get_cache_info', {}, 1, { bytes: 0, caches: 0 }],
      ['take_pending_tickets', {}, 1, []],
      ['stop_sharing', {}, 1, 'Not sharing.'],
      ['pause_receive', {}, 1, 'No download running.'],
      ['inspect_ticket', { ticket: 'not-a-ticket' }, 0, inspectMessage],
      ['inspect_ticket', {}, 0, 'invalid args `ticket` for command `inspect_ticket`: missing required key'],
      ['send_file', { path: '/tmp', ticketType: 'ID', maxDownloads: 1, expiresSecs: 0, onEvent: 5 }, 0,
        "unknown ticket type 'ID' (use 'id' or 'full')"],
      ['send_file', { path: '/tmp', ticketType: 'id', maxDownloads: 100, expiresSecs: 0, onEvent: 5 }, 0,
        'downloads must be between 1 and 99'],
      ['send_file', { path: '/tmp', ticketType: 'id', maxDownloads: 1, expiresSecs: 0, onEvent: 'x' }, 0,
        'invalid args `onEvent` for command `send_file`: expected an event channel'],
      ['send_files', {}, 0, 'command send_files not found'],
    ];
    for (const [cmd, args, ok, value] of cases) {
      const answer = await w.invoke(cmd, args);
      assert.deepEqual([answer.ok, JSON.parse(answer.payload)], [ok, value], `${cmd} ${JSON.stringify(args)}`);
    }

    // Through the interface: the Receive view shows the failure as it came.
    await w.click('nav button:nth-of-type(2), nav a:nth-of-type(2)');
    const field = await w.session.find('textarea.code-input');
    await w.session.type(field, 'not-a-ticket');
    const shown = await w.waitScript('the code error', `
      const e = document.querySelector('.preview-error');
      return e && e.textContent;`);
    assert.equal(shown, inspectMessage);
    await w.session.clear(field);
    await w.click('nav button:nth-of-type(1), nav a:nth-of-type(1)');
  });

  test('malformed bridge messages are answered with the reason', async () => {
    const cases = [
      [{ kind: 'dialog', mode: 'any' }, "bad bridge message: unknown dialog mode 'any'"],
      [{ kind: 'readClipboard' }, "bad bridge message: unknown kind 'readClipboard'"],
      [{ kind: 'invoke', cmd: 'get_cache_info', args: [] }, 'bad bridge message: `args` must be an object'],
    ];
    for (const [message, reason] of cases) {
      const answer = await w.request(message);
      assert.deepEqual([answer.ok, JSON.parse(answer.payload)], [0, reason]);
    }
  });

  test('clipboard text written by the page reads back', async () => {
    const text = 'blob ticket ✓ Ünïcode #1';
    assert.deepEqual(await w.request({ kind: 'clipboard', text }), { ok: 1, payload: 'null' });
    assert.equal(tool('xclip', ['-o', '-selection', 'clipboard'], w.env), text);
  });

  test('the Downloads folder is the user\'s XDG one', async () => {
    const answer = await w.request({ kind: 'downloadsDir' });
    assert.deepEqual([answer.ok, JSON.parse(answer.payload)], [1, join(w.home, 'Downloads')]);
  });

  test('a page from another origin gets no bridge', async () => {
    let hits = 0;
    const server = createServer((req, res) => {
      hits += 1;
      res.end('<p id="foreign">foreign</p><script>window.webkit.messageHandlers.zof.postMessage("{}")</script>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const url = `http://127.0.0.1:${server.address().port}/`;
    try {
      const from = w.err.text.length;
      await w.execute('location.href = arguments[0];', [url]);
      await w.err.waitLine(new RegExp(`zof: navigation to ${url.replace(/[./]/g, '\\$&')} refused`), 10000, from);
      // A frame is refused by the page's policy before any request is made.
      const violation = await w.session.executeAsync(`
        const [url, done] = arguments;
        document.addEventListener('securitypolicyviolation', (e) => done(e.violatedDirective), { once: true });
        const frame = document.createElement('iframe');
        frame.src = url;
        document.body.appendChild(frame);`, [url]);
      assert.match(violation, /^(frame-src|default-src|child-src)/);
      assert.equal(await w.execute('return window.open(arguments[0]);', [url]), null);
      assert.equal(await w.session.url(), 'zofapp://app/index.html');
      assert.equal(hits, 0);
      assert.equal(xWindows(w.env).length, 1);
      await w.execute('document.querySelectorAll("iframe").forEach((f) => f.remove());');
    } finally {
      server.close();
    }
  });

  test('a drop hands the page the real paths, spaces, accents and # intact', async () => {
    const folder = join(root, 'to send', 'Café #1 ü');
    mkdirSync(folder, { recursive: true });
    const file = join(folder, 'notes #2 é.txt');
    writeFileSync(file, 'dropped\n');
    const [px, py] = w.point(500, 400);

    // Over and away again: the page hears both, and no drop.
    assert.equal(xtool(['hover', String(px), String(py)], w.env).status, 0);
    await w.waitScript('drag-leave', `return window.__zofRecord.emits.some(([n]) => n === 'drag-leave');`);

    const dropped = xtool(['drop', String(px), String(py), file], w.env);
    assert.equal(dropped.status, 0, dropped.stderr);
    await w.waitScript('the drop', `return window.__zofRecord.emits.some(([n]) => n === 'drop');`);
    const shell = (await w.recorded()).emits.filter(([n]) => n.startsWith('drag') || n === 'drop');
    assert.deepEqual(shell, [
      ['drag-over', 'null'],
      ['drag-leave', 'null'],
      ['drag-over', 'null'],
      ['drop', JSON.stringify({ paths: [file] })],
    ]);
    // The Send view takes the dropped file and starts sharing it.
    await w.waitScript('the share', `
      const t = document.querySelector('.status-heading');
      return t && t.textContent === 'Waiting for the other side';`, [], 30000);
    assert.equal(await w.text('.file-name'), 'notes #2 é.txt');
  });

  test('a close request is refused while sharing; the page destroys the window after confirmation', async () => {
    const id = w.xid();
    const dialogShown = `const d = document.querySelector('[role="alertdialog"]'); return d && d.textContent;`;
    assert.equal(xtool(['close', id], w.env).status, 0);
    const text = await w.waitScript('the quit dialog', dialogShown);
    assert.match(text, /Quit zof\?/);
    assert.match(text, /A file is still being shared\. Quitting stops the share\./);
    assert.ok(running(w.pid));
    assert.deepEqual(xWindows(w.env), [id]);
    assert.ok((await w.recorded()).emits.some(([n]) => n === 'close-requested'));

    await w.click('[role="alertdialog"] .btn-ghost'); // Stay
    await w.waitScript('the dialog to close', `return !document.querySelector('[role="alertdialog"]');`);
    assert.equal(xtool(['close', id], w.env).status, 0);
    await w.waitScript('the quit dialog again', dialogShown);
    // Quit anyway: the window goes while the click is still being answered.
    await w.click('[role="alertdialog"] .btn-danger').catch(() => {});
    await waitFor('zof to end', () => !running(w.pid), 15000);
    assert.deepEqual(xWindows(w.env), []);
  });
});
