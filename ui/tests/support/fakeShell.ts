// A stand-in for the desktop shell's side of the bridge: it records what the page
// posts and answers through window.__zofBridge exactly as the native side does.
import '../../src/bridge';

export interface PostedRequest {
  id: number;
  kind: 'invoke' | 'dialog' | 'clipboard' | 'downloadsDir';
  cmd?: string;
  args?: Record<string, unknown>;
  mode?: string;
  text?: string;
  answered: boolean;
  answer(value?: unknown): void;
  fail(message: string): void;
}

/** Returned by a responder to make the request fail with that message. */
export class Failure {
  constructor(readonly message: string) {}
}

export const fail = (message: string) => new Failure(message);

type Responder = (request: PostedRequest) => unknown;

const native = () => window.__zofBridge!;

export class FakeShell {
  readonly requests: PostedRequest[] = [];
  /** Messages without an answer: subscribe and destroyWindow. */
  readonly notices: Array<Record<string, unknown>> = [];
  private readonly responders = new Map<string, Responder>();

  install(): this {
    window.webkit = { messageHandlers: { zof: { postMessage: (text: string) => this.receive(text) } } };
    return this;
  }

  uninstall(): void {
    delete window.webkit;
  }

  /**
   * Answers every later request of this key ("send_file", "dialog:file",
   * "clipboard", "downloadsDir") on its own; others wait for answer() or fail().
   */
  on(key: string, responder: Responder): this {
    this.responders.set(key, responder);
    return this;
  }

  calls(key: string): PostedRequest[] {
    return this.requests.filter((request) => keyOf(request) === key);
  }

  last(key: string): PostedRequest {
    const all = this.calls(key);
    const request = all[all.length - 1];
    if (!request) throw new Error(`nothing was asked for ${key}`);
    return request;
  }

  /** The channel number the page passed as onEvent in the last call of a command. */
  channelOf(cmd: string): number {
    return this.last(cmd).args!.onEvent as number;
  }

  event(channel: number, message: unknown): void {
    native().event(channel, JSON.stringify(message));
  }

  emit(name: string, payload: unknown = null): void {
    native().emit(name, JSON.stringify(payload));
  }

  private receive(text: string): void {
    const message = JSON.parse(text) as Record<string, unknown>;
    if (typeof message.id !== 'number') {
      this.notices.push(message);
      return;
    }
    const request: PostedRequest = {
      ...(message as unknown as PostedRequest),
      answered: false,
      answer(value: unknown = null) {
        if (request.answered) throw new Error(`request ${request.id} answered twice`);
        request.answered = true;
        native().resolve(request.id, 1, JSON.stringify(value));
      },
      fail(reason: string) {
        if (request.answered) throw new Error(`request ${request.id} answered twice`);
        request.answered = true;
        native().resolve(request.id, 0, JSON.stringify(reason));
      },
    };
    this.requests.push(request);
    const responder = this.responders.get(keyOf(request));
    if (!responder) return;
    // The native side answers later, never inside the post.
    queueMicrotask(() => {
      Promise.resolve(responder(request)).then((value) => {
        if (value instanceof Failure) request.fail(value.message);
        else request.answer(value);
      });
    });
  }
}

function keyOf(request: PostedRequest): string {
  if (request.kind === 'invoke') return request.cmd!;
  if (request.kind === 'dialog') return `dialog:${request.mode}`;
  return request.kind;
}
