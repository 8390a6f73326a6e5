// Screenshots of the main states of the interface, taken from two real zof
// windows under Xvfb with a real zof-relay (slowed, so a download can be
// caught part-way). Run by scripts/screenshots.sh; writes PNGs to the folder
// given as the first argument.
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Window, endAll, removeTree, startXvfb, tempDir, tool, xtool } from './lib/harness.mjs';
import { startRelay } from './lib/relay.mjs';

const out = process.argv[2];
mkdirSync(out, { recursive: true });
const x = await startXvfb('2100x800');
const relay = await startRelay(['--rate', String(4 << 20), '--burst', String(1 << 20)]);
const root = tempDir('zof-screenshots-');
let a, b;

async function shot(w, name) {
  // Let transitions and the progress bar's easing settle.
  await new Promise((r) => setTimeout(r, 400));
  writeFileSync(join(out, `${name}.png`), await w.session.screenshot());
  console.log(`screenshots: ${name}.png`);
}

async function drop(w, path) {
  const [px, py] = w.point(500, 400);
  const r = xtool(['drop', String(px), String(py), path], w.env);
  if (r.status !== 0) throw new Error(`drop failed: ${r.stderr}`);
}

try {
  // The look of a machine with a GPU: Xvfb has no render node, and without
  // the compositor WebKit 2.50's WebDriver screenshot never returns.
  const env = { ...relay.env(), WEBKIT_FORCE_COMPOSITING_MODE: '1' };
  [a, b] = await Promise.all([
    Window.open({ root: join(root, 'a'), display: x.display, env }),
    Window.open({ root: join(root, 'b'), display: x.display, env }),
  ]);
  tool('xdotool', ['windowmove', b.xid(), '1050', '0'], b.env);
  await b.record();
  await shot(a, '01-send-idle');

  const file = join(root, 'a', 'Holiday video.mp4');
  writeFileSync(file, randomBytes(40 << 20));
  await drop(a, file);
  const ticket = await a.waitScript('the ticket', `const t = document.querySelector('.ticket-box'); return t && t.title;`, [], 30000);
  await a.clickText('button', 'Show QR code');
  await a.waitScript('the QR code', 'return !!document.querySelector(".qr-box svg, .qr-box img, .qr-box canvas");');
  await shot(a, '02-send-sharing-qr');

  await b.click('nav .nav-item:nth-child(2)');
  const input = await b.session.find('textarea.code-input');
  await b.session.type(input, ticket);
  await b.waitScript('the preview', `return document.querySelector('.preview-name')?.textContent === 'Holiday video.mp4';`, [], 30000);
  await shot(b, '03-receive-preview');

  await b.clickText('button', 'Start receiving');
  await b.waitScript('some progress', `
    const p = window.__zofRecord.events.map(([, m]) => JSON.parse(m)).filter((e) => e.event === 'Progress').at(-1);
    return p && p.data.done > p.data.total * 0.3;`, [], 60000);
  await shot(b, '04-receive-receiving');
  await b.clickText('button', 'Pause');
  await b.waitScript('paused', `return [...document.querySelectorAll('button')].some((e) => e.textContent === 'Resume download');`, [], 20000);
  await shot(b, '05-receive-paused');
  await b.clickText('button', 'Resume download');
  await b.waitScript('finished', 'return !!document.querySelector(".finished-block");', [], 120000);
  await shot(b, '06-receive-finished');
  await a.waitScript('delivered', `return document.querySelector('.status-heading')?.textContent === 'Delivered';`, [], 30000);
  await shot(a, '07-send-delivered');

  await a.clickText('button', 'Diagnostics');
  await a.waitScript('the diagnostics', `return !!document.querySelector('[role="dialog"]');`);
  await new Promise((r) => setTimeout(r, 3000)); // the report takes a moment
  await shot(a, '08-diagnostics');
  await a.execute(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));`);
  await a.clickText('[role="dialog"] button', 'Close').catch(() => {});

  await drop(a, file);
  await a.waitScript('sharing again', `return !!document.querySelector('.ticket-box');`, [], 30000);
  xtool(['close', a.xid()], a.env);
  await a.waitScript('the quit dialog', `return !!document.querySelector('[role="alertdialog"]');`);
  await shot(a, '09-quit-dialog');
} finally {
  await Promise.all([a?.close(), b?.close()]);
  await relay.stop();
  await x.stop();
  endAll();
  removeTree(root);
}
