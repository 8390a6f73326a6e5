// Two real zof windows and a real zof-relay on loopback, as two people use
// them: a folder sent with a full code and received, opened; a short code
// through the relay (slowed down, so there is time to act) paused, its cache
// cleared, resumed while a deep link arrives, finished; a download
// cancelled. Each channel's events reach the page in the order posted. The
// sender asks the session's screen saver not to sleep while it shares.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  Window, endAll, removeTree, runZof, startScreenSaverBus, startXvfb, tempDir, tool, waitFor, xtool,
} from './lib/harness.mjs';
import { startRelay } from './lib/relay.mjs';

function tree(dir) {
  const out = {};
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else out[relative(dir, p)] = readFileSync(p).toString('base64');
    }
  };
  walk(dir);
  return out;
}

/** Each channel's TransferEvents as the page got them, by channel number. */
async function channels(w) {
  const out = new Map();
  for (const [channel, message] of (await w.recorded()).events) {
    if (!out.has(channel)) out.set(channel, []);
    out.get(channel).push(JSON.parse(message));
  }
  return [...out.values()];
}

/** A download's events: progress never goes back, and Finished comes last. */
function assertDownloadInOrder(events) {
  const progress = events.filter((e) => e.event === 'Progress').map((e) => e.data);
  assert.ok(progress.length > 0, JSON.stringify(events));
  for (let i = 1; i < progress.length; i += 1) {
    assert.ok(progress[i].done >= progress[i - 1].done, `progress went back: ${JSON.stringify(progress)}`);
  }
  const total = progress.at(-1).total;
  assert.deepEqual(progress.at(-1), { done: total, total });
  assert.equal(events.at(-1).event, 'Finished');
}

/** A share's events: a receiver first, the delivery last. */
function assertShareInOrder(events) {
  assert.deepEqual(events[0], { event: 'Sending', data: { receivers: 1 } });
  assert.equal(events.at(-1).event, 'Delivered');
}

const field = `const f = document.querySelector('textarea.code-input'); return f && f.value;`;
const status = (css) => `const e = document.querySelector('${css}'); return e && e.textContent;`;

describe('two windows', () => {
  let x, relay, root, a, b, opened, bus;

  before(async () => {
    x = await startXvfb('2100x800');
    // 6 MiB/s per client through the relay: a short code's download takes
    // seconds, long enough to pause and resume it.
    relay = await startRelay(['--rate', String(6 << 20), '--burst', String(1 << 20)]);
    root = tempDir('zof-window-transfer-');
    // The receiver's "open" goes to a stand-in for xdg-open that notes what it was asked.
    const bin = join(root, 'bin');
    mkdirSync(bin, { recursive: true });
    opened = join(root, 'opened.txt');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    // Relay only: a short code then travels through the relay as it would
    // between two networks, at the relay's pace, slow enough for a link to
    // arrive while the download runs (both windows run on this computer,
    // where discovery and hole punching would find the direct path at once).
    const env = { ...relay.env(), ZOF_TEST_SHARE_ONLINE_WAIT_MS: '5000', ZOF_TEST_RETRY_PAUSE_MS: '200',
      ZOF_TEST_RELAY_ONLY: '1' };
    // The sender's session bus has a screen saver; its system bus is absent.
    bus = await startScreenSaverBus(join(root, 'bus'));
    const busEnv = { DBUS_SESSION_BUS_ADDRESS: bus.address, DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(root, 'none')}` };
    [a, b] = await Promise.all([
      Window.open({ root: join(root, 'a'), display: x.display, env: { ...env, ...busEnv } }),
      Window.open({ root: join(root, 'b'), display: x.display, env: { ...env, PATH: `${bin}:${process.env.PATH}` } }),
    ]);
    tool('xdotool', ['windowmove', b.xid(), '1050', '0'], b.env);
    await a.record();
    await b.record();
    await b.click('nav .nav-item:nth-child(2)');
  });

  after(async () => {
    await Promise.all([a?.close(), b?.close()]);
    await relay?.stop();
    await bus?.stop();
    await x?.stop();
    endAll();
    removeTree(root);
  });

  async function share(what, codeType) {
    await a.clickText('.segmented button, [role="radio"], button', codeType);
    const [px, py] = a.point(500, 400);
    const dropped = xtool(['drop', String(px), String(py), what], a.env);
    assert.equal(dropped.status, 0, dropped.stderr);
    return a.waitScript('the ticket', `const t = document.querySelector('.ticket-box'); return t && t.title;`, [], 30000);
  }

  async function pasteCode(ticket) {
    const input = await b.session.find('textarea.code-input');
    await b.session.clear(input);
    await b.session.type(input, ticket);
  }

  test('a folder with a full code: copy, paste, preview, receive, open', async () => {
    const folder = join(root, 'a', 'Holiday photos');
    mkdirSync(join(folder, 'day 1'), { recursive: true });
    writeFileSync(join(folder, 'notes é.txt'), 'hello\n');
    writeFileSync(join(folder, 'day 1', 'one.bin'), randomBytes(1 << 20));
    writeFileSync(join(folder, 'day 1', 'two #2.bin'), randomBytes(300_000));

    const ticket = await share(folder, 'Full code');
    await a.clickText('.code-row button', 'Copy');
    const copied = tool('xclip', ['-o', '-selection', 'clipboard'], a.env);
    assert.equal(copied, ticket);
    assert.equal(JSON.parse((await b.invoke('inspect_ticket', { ticket: copied })).payload).kind, 'full');

    await pasteCode(copied);
    await b.waitScript('the preview', `${status('.preview-name').replace('return e && e.textContent;', 'return e && e.textContent === "Holiday photos";')}`, [], 30000);
    assert.match(await b.text('.preview-line'), /3 files/);
    assert.equal(await b.text('.folder-path'), join(b.home, 'Downloads'));

    await b.clickText('button', 'Start receiving');
    await b.waitScript('the finished block', 'return !!document.querySelector(".finished-block");', [], 60000);
    assert.deepEqual(tree(join(b.home, 'Downloads', 'Holiday photos')), tree(folder));
    await a.waitScript('Delivered', `return document.querySelector('.status-heading')?.textContent === 'Delivered';`, [], 20000);
    // Kept awake while sharing, let go once delivered.
    await bus.calls.waitLine(/^Inhibit zof A transfer is running$/, 10000);
    await bus.calls.waitLine(/^UnInhibit 42$/, 10000);
    assert.equal(bus.calls.text, 'ready\nInhibit zof A transfer is running\nUnInhibit 42\n');

    await b.clickText('.finished-block button', 'Open file');
    await waitFor('the stand-in xdg-open', () => existsSync(opened), 15000);
    assert.equal(readFileSync(opened, 'utf8'), `${join(b.home, 'Downloads', 'Holiday photos')}\n`);

    const [download] = await channels(b);
    assertDownloadInOrder(download);
    const [shared] = await channels(a);
    assertShareInOrder(shared);
  });

  test('a short code through the relay: pause, clear the cache, resume past a deep link, finish', async () => {
    const file = join(root, 'a', 'big video.bin');
    writeFileSync(file, randomBytes(48 << 20));
    const ticket = await share(file, 'Short code');
    assert.equal(JSON.parse((await b.invoke('inspect_ticket', { ticket })).payload).kind, 'id');
    await pasteCode(ticket);
    await b.waitScript('the preview', `return document.querySelector('.preview-name')?.textContent === 'big video.bin';`, [], 30000);

    const eventsBefore = (await b.recorded()).events.length;
    await b.clickText('button', 'Start receiving');
    await b.waitScript('progress', `return window.__zofRecord.events.slice(${eventsBefore}).some(([, m]) => JSON.parse(m).event === 'Progress');`, [], 30000);
    await b.clickText('button', 'Pause');
    await b.waitScript('Resume', `return [...document.querySelectorAll('button')].some((e) => e.textContent === 'Resume download');`, [], 20000);
    assert.match(await b.text('.receive-card [role="status"], .receive-card .banner'), /Download paused\. You can resume any time\./);

    // What the paused download left is in the cache; clearing empties it.
    await b.waitScript('the cache block', `return document.querySelector('.cache-size')?.textContent !== 'Empty';`, [], 25000);
    assert.match(await b.text('.cache-size'), /^\d.* · \d+ folders?$/);
    await b.clickText('.cache-block button', 'Clear');
    await b.waitScript('the cleared cache', `return document.querySelector('.cache-size')?.textContent === 'Empty';`, [], 15000);
    assert.match(await b.text('.cache-note'), /^Cleared \d.* \(\d+ folders?\)\.$/);

    await b.clickText('button', 'Resume download');
    const resumedAt = (await b.recorded()).events.length;
    const resumed = await b.waitScript('progress again', `
      const error = document.querySelector('.receive-card [role="alert"]');
      if (error) return 'error: ' + error.textContent;
      return window.__zofRecord.events.length > ${resumedAt} && 'progress';`, [], 60000);
    assert.equal(resumed, 'progress');
    // A link arriving now switches to Receive but leaves the field and the download alone.
    const link = await runZof(['zof://receive?ticket=blobarrivingmeanwhile'], b.env, 15000);
    assert.equal(link.code, 0);
    await b.waitScript('the link', `return window.__zofRecord.emits.some(([n, p]) => n === 'zof-open-url' && p === '"blobarrivingmeanwhile"');`);
    assert.equal(await b.execute(field), ticket);
    assert.ok(await b.execute(`return [...document.querySelectorAll('button')].some((e) => e.textContent === 'Pause');`));

    await b.waitScript('the finished block', 'return !!document.querySelector(".finished-block");', [], 90000);
    assert.equal(readFileSync(join(b.home, 'Downloads', 'big video.bin')).equals(readFileSync(file)), true);
    const downloads = (await channels(b)).slice(-2);
    assert.equal(downloads.length, 2); // the paused one and the resumed one
    assertDownloadInOrder(downloads[1]);
  });

  test('a download cancelled, then the share stopped', async () => {
    const file = join(root, 'a', 'another.bin');
    writeFileSync(file, randomBytes(48 << 20));
    const ticket = await share(file, 'Short code');
    await pasteCode(ticket);
    await b.waitScript('the preview', `return document.querySelector('.preview-name')?.textContent === 'another.bin';`, [], 30000);
    const eventsBefore = (await b.recorded()).events.length;
    await b.clickText('button', 'Start receiving');
    await b.waitScript('progress', `return window.__zofRecord.events.length > ${eventsBefore};`, [], 30000);
    await b.clickText('button', 'Cancel');
    await b.waitScript('the cancel note', `return [...document.querySelectorAll('.banner, [role="status"]')].some((e) => e.textContent.includes('Download cancelled.'));`, [], 20000);
    assert.ok(!existsSync(join(b.home, 'Downloads', 'another.bin')));

    await a.clickText('button', 'Stop sharing');
    await a.waitScript('stopped', `return document.querySelector('.status-heading')?.textContent === 'Sharing stopped';`, [], 20000);
  });
});
