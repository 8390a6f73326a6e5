// A small W3C WebDriver client over HTTP (Node's fetch): just the commands
// the window tests use. Every request has a time limit.

export class WebDriverError extends Error {
  constructor(command, status, body) {
    const value = body?.value ?? {};
    super(`${command}: ${value.error ?? status}: ${value.message ?? JSON.stringify(body)}`);
    this.code = value.error;
  }
}

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

async function call(base, method, path, body, limitMs = 30000) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(limitMs),
  });
  const text = await response.text();
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = { value: { error: 'bad response', message: text } };
  }
  if (!response.ok) throw new WebDriverError(`${method} ${path}`, response.status, parsed);
  return parsed.value;
}

export class Session {
  static async create(base, capabilities, limitMs = 60000) {
    const value = await call(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } }, limitMs);
    return new Session(base, value.sessionId);
  }

  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  cmd(method, path, body, limitMs) {
    return call(this.base, method, `/session/${this.id}${path}`, body, limitMs);
  }

  /** Runs a function body in the page; `arguments` holds args. */
  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  /** Runs an async function body; it ends by calling arguments[arguments.length - 1](value). */
  executeAsync(script, args = [], limitMs = 30000) {
    return this.cmd('POST', '/execute/async', { script, args }, limitMs + 5000);
  }

  async find(css) {
    const v = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return v[ELEMENT];
  }

  async findAll(css) {
    const v = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return v.map((e) => e[ELEMENT]);
  }

  click(element) {
    return this.cmd('POST', `/element/${element}/click`, {});
  }

  type(element, text) {
    return this.cmd('POST', `/element/${element}/value`, { text });
  }

  clear(element) {
    return this.cmd('POST', `/element/${element}/clear`, {});
  }

  text(element) {
    return this.cmd('GET', `/element/${element}/text`);
  }

  url() {
    return this.cmd('GET', '/url');
  }

  navigate(url, limitMs) {
    return this.cmd('POST', '/url', { url }, limitMs);
  }

  setTimeouts(t) {
    return this.cmd('POST', '/timeouts', t);
  }

  /** PNG bytes of the page. */
  async screenshot() {
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }

  async close() {
    try {
      await this.cmd('DELETE', '', undefined, 15000);
    } catch {
      // The application may already have gone.
    }
  }
}

/** Polls `probe` until it returns a truthy value; throws with `what` on time-out. */
export async function waitFor(what, probe, limitMs = 20000, everyMs = 50) {
  const deadline = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
      last = v;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    }
    await new Promise((r) => setTimeout(r, everyMs));
  }
}
