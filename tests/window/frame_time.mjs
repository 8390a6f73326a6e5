// Figures for the window (not a test): how the Receive view copes with a
// running download's progress events. Frame times (requestAnimationFrame
// deltas) while the view applies them, the page's time per event, and
// whether what the view shows follows the events: never back, and ending on
// the last one.
//
// Synthetic runs: the Receive view starts a download whose receive_file
// request is held in the page (the backend never sees it, so nothing real
// moves the view), then Progress events go to window.__zofBridge.event, the
// function the shell calls for each event, at 100 a second for 5 seconds,
// each in a task of its own as the shell's calls arrive. Their byte counts
// stay under 1 KB so that the view writes each one out exactly and every
// value it shows can be matched to its event. An idle stretch before each
// run gives the frame times of the same window with nothing to do.
//
// Real run (when ZOF_RELAY_BINARY is set): a file sent from a second window
// through a real zof-relay on loopback, slowed down so that it takes
// seconds, and the same figures at whatever rate its events come.
//
// Run by hand (a minute or two; the second also runs the real download):
//   ZOF_BINARY=build/src/cli/zof node tests/window/frame_time.mjs
//   ZOF_BINARY=build/src/cli/zof ZOF_RELAY_BINARY=build-test/src/relay/zof-relay \
//     node tests/window/frame_time.mjs
// FRAME_RUNS sets the number of synthetic runs (3; 0 for none), FRAME_RATE
// their events a second (100, at most 200), FRAME_RELAY_MIB the relay's rate
// for the real download in MiB a second (6), FRAME_CSS rules added to the
// page's style sheet (to see what a rule costs); WebKit's own WEBKIT_*
// variables reach the windows.
//
// Frame times depend on what else the machine does (the load average is
// printed with each run) and on how WebKit draws. Without a GPU render node
// (as under Xvfb here) the window turns WebKit's compositor off
// (src/shell/render_policy.hpp) and WebKit paints without it; it then also
// runs animation-frame callbacks between display frames (the deltas of 10 ms
// or less). WEBKIT_FORCE_COMPOSITING_MODE=1 keeps the compositor, which then
// renders through Mesa's software OpenGL, where a frame that changes
// anything is slow, the more so under the backdrop blur of the card and the
// sidebar.
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { RELAY, Window, endAll, removeTree, startXvfb, tempDir, tool } from './lib/harness.mjs';
import { startRelay } from './lib/relay.mjs';

const RATE = Number(process.env.FRAME_RATE || 100); // events a second
const SECONDS = 5;
const RUNS = Number(process.env.FRAME_RUNS || 3);
const IDLE_MS = 2000;

// The page's side: frames, what the view shows, and (for a real download)
// the events as the shell hands them over.
const PROBE = `
if (!window.__zofFrames) {
  const shown = () => document.querySelector('.progress-numbers span:last-child')?.textContent ?? null;
  let rec = null;
  // One chain of callbacks per record: a callback still queued from the one
  // before must not count frames twice.
  const frame = (own) => (t) => {
    if (rec !== own) return;
    own.frames.push(t);
    const s = shown();
    if (s !== null && s !== own.painted.at(-1)) own.painted.push(s);
    requestAnimationFrame(frame(own));
  };
  const bridge = window.__zofBridge;
  const event = bridge.event;
  bridge.event = (channel, message) => {
    if (rec) {
      const parsed = JSON.parse(message);
      if (parsed.event === 'Progress') rec.events.push([performance.now(), parsed.data.done, parsed.data.total]);
    }
    event(channel, message);
  };
  // Each render is seen: the observer's callback runs after Preact's, in the
  // same round of microtasks.
  const observer = new MutationObserver(() => {
    const s = shown();
    if (rec && s !== null && s !== rec.shown.at(-1)) rec.shown.push(s);
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  window.__zofFrames = {
    start() {
      rec = { frames: [], shown: [], painted: [], events: [] };
      requestAnimationFrame(frame(rec));
    },
    stop() {
      const r = rec;
      rec = null;
      return { frames: r.frames, shown: r.shown, painted: r.painted, events: r.events, final: shown() };
    },
  };
}
return true;`;

// Holds receive_file in the page; the view believes a download runs.
const HOLD = `
if (!window.__zofHeld) {
  // On the prototype: the handler object itself is a wrapper that WebKit may
  // collect and make anew, without anything set on it.
  const proto = Object.getPrototypeOf(window.webkit.messageHandlers.zof);
  const post = proto.postMessage;
  window.__zofHeld = [];
  proto.postMessage = function (text) {
    const m = JSON.parse(text);
    if (m.kind === 'invoke' && m.cmd === 'receive_file') window.__zofHeld.push({ id: m.id, channel: m.args.onEvent });
    else post.call(this, text);
  };
}
return true;`;

// Delivers the events, each in a task of its own on a fixed schedule (late
// ones catch up), then keeps recording a little; answers the records.
const FEED = `
const [channel, count, stepMs, idleMs, done] = arguments;
const sent = [];
const handling = [];
setTimeout(() => {
  window.__zofFrames.start();
  setTimeout(() => {
    const idle = window.__zofFrames.stop();
    window.__zofFrames.start();
    const t0 = performance.now();
    const step = Math.floor(1000 / count);
    let k = 0;
    const next = () => {
      k += 1;
      const before = performance.now();
      sent.push(before);
      window.__zofBridge.event(channel, JSON.stringify({ event: 'Progress', data: { done: step * k, total: step * count } }));
      // Preact's render was queued by the event; this runs after it.
      Promise.resolve().then(() => handling.push(performance.now() - before));
      if (k < count) setTimeout(next, Math.max(0, t0 + k * stepMs - performance.now()));
      else setTimeout(() => done({ idle, busy: window.__zofFrames.stop(), sent, handling }), 300);
    };
    next();
  }, idleMs);
}, 500);`;

// The view's formatBytes (ui/src/shared/format.ts), to know what it should show.
function formatBytes(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value >= 100 || unit === 0 ? String(Math.round(value)) : value.toFixed(1)} ${units[unit]}`;
}

// "12.5 MB of 32.0 MB" → 12.5 × 1024²; only to put shown values in order.
function shownBytes(text) {
  const m = /^([\d.]+) (B|KB|MB|GB|TB) of /.exec(text);
  return m ? Number(m[1]) * 1024 ** ['B', 'KB', 'MB', 'GB', 'TB'].indexOf(m[2]) : Number.NaN;
}

function stats(values) {
  const s = [...values].sort((p, q) => p - q);
  const rank = (p) => s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
  return { n: s.length, min: s[0], median: rank(50), p95: rank(95), p99: rank(99), max: s.at(-1) };
}

const ms = (v) => (v === undefined ? '-' : v.toFixed(1));

/**
 * Frame figures over the frames from the first event to the last (all of
 * them when there are no events), and how many events each frame took in.
 */
function frameLine(label, times, events = []) {
  const from = events.length ? events[0][0] : -Infinity;
  const to = events.length ? events.at(-1)[0] : Infinity;
  const first = times.findIndex((t) => t >= from);
  const last = times.findIndex((t) => t > to);
  const inside = times.slice(Math.max(0, first - 1), last < 0 ? times.length : last + 1);
  const deltas = inside.slice(1).map((t, i) => t - inside[i]);
  const f = stats(deltas);
  const over = (limit) => deltas.filter((d) => d > limit).length;
  let line = `${label}: ${f.n} frames; ms min ${ms(f.min)} median ${ms(f.median)} p95 ${ms(f.p95)} p99 ${ms(f.p99)} max ${ms(f.max)}; ` +
    `over 16.7 ms ${over(16.7)} (over 17 ms ${over(17)}), over 33 ms ${over(33)}, 10 ms or less ${f.n - over(10)}`;
  if (events.length) {
    const per = inside.slice(1).map((t, i) => events.filter(([e]) => e > inside[i] && e <= t).length);
    line += `; events per frame median ${stats(per).median} max ${stats(per).max}`;
  }
  return line;
}

/**
 * Whether the values the view showed never go back and end on the last
 * event; with `exact` (every event's text), which of them never showed.
 */
function shownLine(label, shown, final, lastEvent, exact = null) {
  const values = shown.map(shownBytes);
  const back = values.findIndex((v, i) => i > 0 && !(v >= values[i - 1]));
  const expected = `${formatBytes(lastEvent[1])} of ${formatBytes(lastEvent[2])}`;
  let line = `${label}: ${shown.length} values, ${back < 0 ? 'monotonic' : `NOT monotonic (at ${back}: ${shown[back - 1]} then ${shown[back]})`}; ` +
    `final "${final}" ${final === expected ? 'equals' : 'DIFFERS from'} the last event's`;
  if (exact) {
    const seen = new Set(shown);
    const never = exact.filter((t) => !seen.has(t));
    line += `; ${never.length} of ${exact.length} events' values never shown${never.length ? ` (first: ${never.slice(0, 5).join(', ')})` : ''}`;
  }
  return line;
}

/**
 * The longest time between two events reaching the page: with a steady
 * sender, how long the page's main thread was kept from the next one.
 */
function gapLine(events) {
  const gaps = events.slice(1).map(([t], i) => t - events[i][0]);
  return `longest gap between two events ${ms(stats(gaps).max)} ms`;
}

// WebKit's own variables (its rendering mode, say) reach the windows.
const webkitEnv = Object.fromEntries(Object.entries(process.env).filter(([k]) => k.startsWith('WEBKIT_')));

const load = () => loadavg().map((v) => v.toFixed(2)).join(' ');

async function synthetic(x, root) {
  // Each value under 1 KB, written out to the byte, so that each event shows as its own.
  const count = RATE * SECONDS;
  if (count > 1000) throw new Error(`FRAME_RATE ${RATE}: at most ${1000 / SECONDS} events a second`);
  const w = await Window.open({ root: join(root, 'synthetic'), display: x.display, env: webkitEnv });
  try {
    await w.execute(PROBE);
    await w.execute(HOLD);
    if (process.env.FRAME_CSS) {
      // Into the page's own sheet: its content policy refuses a <style> element.
      await w.execute(`const sheet = document.styleSheets[0];
        for (const rule of arguments[0].split('}').filter((r) => r.trim())) sheet.insertRule(rule + '}', sheet.cssRules.length);
        return true;`, [process.env.FRAME_CSS]);
    }
    await w.clickText('nav .nav-item', 'Receive');
    const field = await w.session.find('textarea.code-input');
    await w.session.type(field, `blob${'a'.repeat(60)}`);
    for (let run = 1; run <= RUNS; run += 1) {
      const label = run === 1 ? 'Start receiving' : 'Resume download';
      await w.waitScript(`"${label}" enabled`, `return [...document.querySelectorAll('button')].some((b) => b.textContent === '${label}' && !b.disabled);`);
      const heldBefore = await w.execute('return window.__zofHeld.length;');
      await w.clickText('button', label);
      const held = await w.waitScript('the held receive_file', `return window.__zofHeld[${heldBefore}] || null;`);
      const loadBefore = load();
      const r = await w.session.executeAsync(FEED, [held.channel, count, 1000 / RATE, IDLE_MS], 60000);
      const span = r.sent.at(-1) - r.sent[0];
      console.log(`synthetic run ${run} (load ${loadBefore} → ${load()}):`);
      console.log(`  events delivered: ${r.sent.length} in ${(span / 1000).toFixed(2)} s (${((r.sent.length - 1) / (span / 1000)).toFixed(1)} a second), ${gapLine(r.busy.events)}`);
      console.log(`  ${frameLine('idle before', r.idle.frames)}`);
      console.log(`  ${frameLine('while receiving', r.busy.frames, r.busy.events)}`);
      const h = stats(r.handling);
      console.log(`  script per event (bridge call to rendered DOM): ms median ${ms(h.median)} p99 ${ms(h.p99)} max ${ms(h.max)}`);
      const step = Math.floor(1000 / count);
      const exact = Array.from({ length: count }, (_, i) => `${formatBytes(step * (i + 1))} of ${formatBytes(step * count)}`);
      console.log(`  ${shownLine('shown, every render', r.busy.shown, r.busy.final, r.busy.events.at(-1), exact)}`);
      console.log(`  ${shownLine('shown, at each frame', r.busy.painted, r.busy.final, r.busy.events.at(-1))}`);
      if (r.busy.frames.every(Number.isInteger)) console.log('  (this WebKit\'s clock counts whole ms: a frame on time reads 16 or 17 ms)');
      // The held download ends as a pause does, so the next run resumes it.
      await w.execute(`window.__zofBridge.resolve(arguments[0], 0, JSON.stringify('Download paused.')); return true;`, [held.id]);
    }
  } finally {
    await w.close();
  }
}

async function real(x, root) {
  // About six seconds of download; the rate decides how often the events come.
  const rate = Number(process.env.FRAME_RELAY_MIB || 6) << 20;
  const size = rate * 6;
  const relay = await startRelay(['--rate', String(rate), '--burst', String(1 << 20)]);
  const env = { ...webkitEnv, ...relay.env(), ZOF_TEST_SHARE_ONLINE_WAIT_MS: '5000', ZOF_TEST_RETRY_PAUSE_MS: '200' };
  let a;
  let b;
  try {
    [a, b] = await Promise.all([
      Window.open({ root: join(root, 'a'), display: x.display, env }),
      Window.open({ root: join(root, 'b'), display: x.display, env }),
    ]);
    tool('xdotool', ['windowmove', b.xid(), '1050', '0'], b.env);
    const file = join(a.home, 'big.bin');
    writeFileSync(file, randomBytes(size));
    // The share's own events go to a channel the page does not have; only the code matters here.
    const shared = await a.invoke('send_file', { path: file, ticketType: 'id', maxDownloads: 1, expiresSecs: 3600, onEvent: 999_999 });
    if (!shared.ok) throw new Error(`send_file: ${shared.payload}`);
    const { ticket } = JSON.parse(shared.payload);

    await b.execute(PROBE);
    await b.clickText('nav .nav-item', 'Receive');
    await b.session.type(await b.session.find('textarea.code-input'), ticket);
    await b.waitScript('the preview', `return document.querySelector('.preview-name')?.textContent === 'big.bin';`, [], 30000);
    const loadBefore = load();
    await b.execute('window.__zofFrames.start(); return true;');
    await b.clickText('button', 'Start receiving');
    await b.waitScript('the finished block', 'return !!document.querySelector(".finished-block");', [], 120000);
    const r = await b.execute('return window.__zofFrames.stop();');
    const span = r.events.at(-1)[0] - r.events[0][0];
    const back = r.events.findIndex((e, i) => i > 0 && e[1] < r.events[i - 1][1]);
    console.log(`real download, ${size >> 20} MiB through a relay at ${rate >> 20} MiB/s (load ${loadBefore} → ${load()}):`);
    console.log(`  Progress events: ${r.events.length} in ${(span / 1000).toFixed(2)} s (${((r.events.length - 1) / (span / 1000)).toFixed(1)} a second), ` +
      `${back < 0 ? 'byte counts never go back' : `byte count went back at ${back}`}`);
    console.log(`  ${frameLine('from the first Progress event to the last', r.frames, r.events)}, ${gapLine(r.events)}`);
    const exact = r.events.map(([, done, total]) => `${formatBytes(done)} of ${formatBytes(total)}`);
    console.log(`  ${shownLine('shown, every render', r.shown, r.final, r.events.at(-1), exact)}`);
    console.log(`  ${shownLine('shown, at each frame', r.painted, r.final, r.events.at(-1))}`);
  } finally {
    await Promise.all([a?.close(), b?.close()]);
    await relay.stop();
  }
}

const x = await startXvfb('2100x800');
const root = tempDir('zof-frame-time-');
try {
  if (RUNS > 0) await synthetic(x, root);
  if (RELAY) await real(x, root);
  else console.log('real download: skipped (ZOF_RELAY_BINARY is not set)');
} finally {
  await x.stop();
  endAll();
  removeTree(root);
}
