// Runs the real zof window for a test: an Xvfb display of its own, a
// WebKitWebDriver that starts `zof --automation` with a private HOME and XDG
// folders, and the session that drives it. Every process started here is
// remembered by its id and ended by that id.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session, waitFor } from './webdriver.mjs';

export const ZOF = process.env.ZOF_BINARY;
export const RELAY = process.env.ZOF_RELAY_BINARY;
export const XTOOL = process.env.ZOF_XTOOL;

const started = new Set();

function track(child) {
  started.add(child);
  child.on('exit', () => started.delete(child));
  return child;
}

function kill(child, signal = 'SIGTERM') {
  if (child.exitCode === null && child.signalCode === null) {
    try {
      process.kill(child.pid, signal);
    } catch {
      // already gone
    }
  }
}

/** Ends everything this file started, by id (for an aborted test). */
export function endAll() {
  for (const child of started) kill(child, 'SIGKILL');
}
process.on('exit', endAll);

function exited(child, limitMs) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), limitMs);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

async function stop(child, limitMs = 5000) {
  kill(child);
  if (!(await exited(child, limitMs))) {
    kill(child, 'SIGKILL');
    await exited(child, limitMs);
  }
}

/** A process's output, line by line, with waits on lines. */
class Output {
  constructor(stream) {
    this.text = '';
    this.waiters = [];
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      this.text += chunk;
      this.waiters = this.waiters.filter((w) => !w());
    });
  }

  /** Resolves with the first line matching `re` after `from` (an offset into the text). */
  waitLine(re, limitMs = 20000, from = 0) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = this.text.slice(from).split('\n').find((l) => re.test(l));
        if (m === undefined) return false;
        clearTimeout(timer);
        resolve(m);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`timed out waiting for a line matching ${re}; output:\n${this.text.slice(-3000)}`));
      }, limitMs);
      if (!check()) this.waiters.push(check);
    });
  }
}

export function tempDir(prefix) {
  return mkdtempSync(join(process.env.TMPDIR || tmpdir(), prefix));
}

/** An Xvfb server on a display it picks itself. */
export async function startXvfb(size = '1280x900') {
  const child = track(
    spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    }),
  );
  const fd = new Output(child.stdio[3]);
  const line = await fd.waitLine(/^\d+$/, 15000);
  return { display: `:${line.trim()}`, stop: () => stop(child) };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

/** Private HOME, XDG folders and temporary folder for one user of the application. */
export function userEnv(root, display, extra = {}) {
  const home = join(root, 'home');
  const runtime = join(root, 'runtime');
  for (const d of [home, runtime, join(home, 'tmp'), join(home, 'Downloads'), join(home, '.config')]) {
    mkdirSync(d, { recursive: true });
  }
  chmodSync(runtime, 0o700);
  writeFileSync(join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  return {
    PATH: process.env.PATH,
    DISPLAY: display,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    TMPDIR: join(home, 'tmp'),
    LANG: 'C.UTF-8',
    ZOF_INSTANCE: 'test',
    ...extra,
  };
}

/** One zof window driven through WebKitWebDriver. */
export class Window {
  static async open({ root, display, env = {}, args = [] }) {
    const w = new Window();
    w.env = userEnv(root, display, env);
    w.home = w.env.HOME;
    const port = await freePort();
    w.driver = track(spawn('WebKitWebDriver', [`--port=${port}`], { env: w.env, stdio: ['ignore', 'pipe', 'pipe'] }));
    w.out = new Output(w.driver.stdout);
    w.err = new Output(w.driver.stderr);
    const base = `http://127.0.0.1:${port}`;
    await waitFor('WebKitWebDriver', async () => (await fetch(`${base}/status`, { signal: AbortSignal.timeout(1000) })).ok, 15000);
    w.startedAt = performance.now();
    w.session = await Session.create(base, {
      'webkitgtk:browserOptions': { binary: ZOF, args: ['--automation', ...args] },
    });
    await w.ready();
    w.pid = w.zofPid();
    return w;
  }

  /** Waits for the page's ready marker; ms since the session was asked for. */
  async ready(limitMs = 30000) {
    await waitFor(
      'the ready marker',
      () => this.session.execute('return document.documentElement.dataset.zofReady === "1";'),
      limitMs,
      20,
    );
    return performance.now() - this.startedAt;
  }

  /** The zof process the driver started (its child). */
  zofPid() {
    const out = spawnSync('pgrep', ['-P', String(this.driver.pid), '-x', 'zof'], { encoding: 'utf8' });
    const pid = Number.parseInt(out.stdout.trim().split('\n')[0], 10);
    return Number.isFinite(pid) ? pid : undefined;
  }

  /** The application's diagnostic lines (its error output reaches the driver's). */
  waitLine(re, limitMs) {
    return Promise.race([this.err.waitLine(re, limitMs), this.out.waitLine(re, limitMs)]);
  }

  execute(script, args) {
    return this.session.execute(script, args);
  }

  /** Waits until `script` (a function body) returns something truthy in the page. */
  waitScript(what, script, args = [], limitMs = 20000) {
    return waitFor(what, () => this.session.execute(script, args), limitMs);
  }

  async click(css) {
    await this.session.click(await this.session.find(css));
  }

  /** The text of the first element matching css, or null. */
  text(css) {
    return this.session.execute('const e = document.querySelector(arguments[0]); return e && e.textContent;', [css]);
  }

  async close() {
    // On request, the application's lines for a look after the run.
    if (process.env.ZOF_WINDOW_LOGS) {
      mkdirSync(process.env.ZOF_WINDOW_LOGS, { recursive: true });
      writeFileSync(join(process.env.ZOF_WINDOW_LOGS, `${this.pid}.log`), this.err.text + this.out.text);
    }
    await this.session.close();
    if (this.pid !== undefined) {
      try {
        process.kill(this.pid, 0);
        process.kill(this.pid, 'SIGTERM');
      } catch {
        // gone
      }
    }
    await stop(this.driver);
  }
}

/** Runs zof directly (a second launch, a terminal command) and waits for it. */
export function runZof(args, env, limitMs = 30000) {
  return new Promise((resolve, reject) => {
    const child = track(spawn(ZOF, args, { env, stdio: ['ignore', 'pipe', 'pipe'] }));
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (c) => (stdout += c));
    child.stderr.setEncoding('utf8').on('data', (c) => (stderr += c));
    const timer = setTimeout(() => {
      kill(child, 'SIGKILL');
      reject(new Error(`zof ${args.join(' ')} did not end within ${limitMs} ms; stderr: ${stderr}`));
    }, limitMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

/** Runs a small tool and returns its output (throws on failure). */
export function tool(cmd, args, env, limitMs = 15000) {
  const r = spawnSync(cmd, args, { env, encoding: 'utf8', timeout: limitMs });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed (${r.status}): ${r.stderr}`);
  return r.stdout;
}

export function removeTree(dir) {
  // A closed window's web process may still be writing its shader cache.
  if (existsSync(dir)) rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

export { readFileSync, waitFor };

/** Records every channel event and application event the page is handed. */
const RECORDER = `
if (!window.__zofRecord) {
  const record = { events: [], emits: [] };
  const bridge = window.__zofBridge;
  const event = bridge.event, emit = bridge.emit;
  bridge.event = (channel, message) => { record.events.push([channel, message]); event(channel, message); };
  bridge.emit = (name, payload) => { record.emits.push([name, payload]); emit(name, payload); };
  window.__zofRecord = record;
}
return true;`;

Window.prototype.record = function record() {
  return this.execute(RECORDER);
};

Window.prototype.recorded = function recorded() {
  return this.execute('return window.__zofRecord;');
};

/** Posts one bridge message as the page's bridge does and resolves with {ok, payload}. */
let rawId = 1_000_000;
Window.prototype.request = function request(message) {
  const msg = { ...message, id: rawId++ };
  return this.session.executeAsync(
    `const [msg, done] = arguments;
     const bridge = window.__zofBridge;
     const resolve = bridge.resolve;
     bridge.resolve = function (id, ok, payload) {
       if (id !== msg.id) return resolve(id, ok, payload);
       bridge.resolve = resolve;
       done({ ok, payload });
     };
     window.webkit.messageHandlers.zof.postMessage(JSON.stringify(msg));`,
    [msg],
  );
};

Window.prototype.invoke = function invoke(cmd, args = {}) {
  return this.request({ kind: 'invoke', cmd, args });
};

/** The X id of the zof window (the only one titled "zof"). */
Window.prototype.xid = function xid() {
  const ids = xWindows(this.env);
  if (ids.length !== 1) {
    // Several zof windows on the display: this process's own.
    const own = spawnSync('xdotool', ['search', '--all', '--pid', String(this.pid), '--name', '^zof$'], {
      env: this.env, encoding: 'utf8' }).stdout.split('\n');
    const mine = ids.filter((id) => own.includes(id));
    if (mine.length === 1) return mine[0];
    throw new Error(`expected one zof window, found ${ids.length}`);
  }
  return ids[0];
};

/** Clicks the first element matching css whose text is `text`. */
Window.prototype.clickText = async function clickText(css, text) {
  const element = await waitFor(`"${text}" (${css})`, () => this.execute(
    `return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]) || null;`,
    [css, text]));
  await this.session.click(Object.values(element)[0]);
};

/** Root coordinates of a point in the window's page, from its top-left corner. */
Window.prototype.point = function point(dx, dy) {
  const geo = tool('xdotool', ['getwindowgeometry', '--shell', this.xid()], this.env);
  const x = Number(/X=(\d+)/.exec(geo)[1]);
  const y = Number(/Y=(\d+)/.exec(geo)[1]);
  return [x + dx, y + dy];
};

/**
 * Ids of the mapped windows titled exactly "zof" on the window's display,
 * leaving out the 1×1 helper window GTK maps off-screen for drag and drop.
 */
export function xWindows(env) {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^zof$'], { env, encoding: 'utf8' });
  return r.stdout.split('\n').filter(Boolean).filter((id) => {
    const geo = spawnSync('xdotool', ['getwindowgeometry', '--shell', id], { env, encoding: 'utf8' }).stdout;
    return Number(/WIDTH=(\d+)/.exec(geo)?.[1] ?? 0) > 1;
  });
}

export function focusedWindow(env) {
  return tool('xdotool', ['getwindowfocus', '-f'], env).trim();
}

/** Whether a process still runs. */
export function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/** Runs zof_xtool (see xtool.cpp). */
export function xtool(args, env) {
  return spawnSync(XTOOL, args, { env, encoding: 'utf8', timeout: 30000 });
}

/** A window that holds the input focus until released. */
export async function takeFocus(env) {
  const child = track(spawn(XTOOL, ['take-focus'], { env, stdio: ['pipe', 'pipe', 'inherit'] }));
  const out = new Output(child.stdout);
  const id = (await out.waitLine(/^\d+$/, 10000)).trim();
  return {
    id,
    release: async () => {
      child.stdin.end();
      await stop(child);
    },
  };
}

/**
 * A private session bus (dbus-daemon) with the stand-in screen saver service
 * on it (fake_screensaver.cpp); `calls` holds the lines it prints.
 */
export async function startScreenSaverBus(dir) {
  mkdirSync(dir, { recursive: true });
  const daemon = track(spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1',
    `--address=unix:path=${join(dir, 'bus')}`], { stdio: ['ignore', 'pipe', 'inherit'] }));
  const address = (await new Output(daemon.stdout).waitLine(/^unix:/, 10000)).trim();
  const saver = track(spawn(process.env.ZOF_FAKE_SCREENSAVER, [address], { stdio: ['ignore', 'pipe', 'inherit'] }));
  const calls = new Output(saver.stdout);
  await calls.waitLine(/^ready$/, 10000);
  return {
    address,
    calls,
    stop: async () => {
      await stop(saver);
      await stop(daemon);
    },
  };
}
