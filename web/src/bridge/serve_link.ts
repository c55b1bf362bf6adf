// The browser mode's one WebSocket to the headless server: the first frame
// with the token, calls by id, events without one, a reconnect after a close
// while anything listens.
import { BridgeError, CANCELLED, LINK_CLOSED, LINK_REFUSED, LINK_UNREACHABLE } from "./errors";

export interface SocketLike {
  send(data: string): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

export interface ServeLinkOptions {
  address: string;
  token: string;
  open?: (address: string) => SocketLike;
  setTimer?: (run: () => void, ms: number) => void;
  // Whether any event subscription exists (a closed link then comes back).
  hasSubscribers: () => boolean;
  onEvent: (event: string, payload: unknown) => void;
  // The server's answer to the first frame, each time a link is accepted.
  onWelcome?: (welcome: Record<string, unknown>) => void;
  // The link opened, was accepted, or ended (with the failure's text).
  onState?: (state: LinkState) => void;
}

// `refused`: the server answered and turned the page away (a wrong token), so
// trying another address would not help.
export type LinkState = { kind: "connecting" } | { kind: "open" } | { kind: "closed"; error: string; refused?: true };

export const RECONNECT_MS = 1000;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

interface Connection {
  socket: SocketLike;
  ready: Promise<void>;
  accepted: boolean;
  failed: boolean;
  settle: { resolve: () => void; reject: (error: Error) => void };
}

export class ServeLink {
  private connection: Connection | null = null;
  private readonly pending = new Map<number, Pending>();
  private counter = 0;
  private readonly options: ServeLinkOptions;

  constructor(options: ServeLinkOptions) {
    this.options = options;
  }

  get address(): string {
    return this.options.address;
  }

  // The link, opened when there is none; resolves once the server accepted it.
  connect(): Promise<void> {
    if (this.connection) return this.connection.ready;
    const open = this.options.open ?? ((address: string) => new WebSocket(address) as unknown as SocketLike);
    let settle!: Connection["settle"];
    const ready = new Promise<void>((resolve, reject) => {
      settle = { resolve, reject };
    });
    // Nobody may wait on it (a reconnect); an unhandled failure is no error.
    ready.catch(() => {});
    let socket: SocketLike;
    try {
      socket = open(this.options.address);
    } catch {
      settle.reject(new BridgeError(`${LINK_UNREACHABLE}${this.options.address}`));
      this.options.onState?.({ kind: "closed", error: `${LINK_UNREACHABLE}${this.options.address}` });
      if (this.options.hasSubscribers()) this.retryLater();
      return ready;
    }
    const connection: Connection = { socket, ready, accepted: false, failed: false, settle };
    this.connection = connection;
    this.options.onState?.({ kind: "connecting" });
    ready.catch((error: Error) =>
      this.options.onState?.(connection.failed ? { kind: "closed", error: error.message, refused: true } : { kind: "closed", error: error.message }),
    );
    socket.onopen = () => socket.send(JSON.stringify({ v: 1, token: this.options.token }));
    socket.onmessage = (event) => this.receive(connection, event.data);
    socket.onerror = () => {};
    socket.onclose = () => this.closed(connection);
    return ready;
  }

  async call(cmd: string, args: Record<string, unknown>, signal?: AbortSignal): Promise<unknown> {
    if (signal?.aborted) throw new BridgeError(CANCELLED);
    await this.connect();
    if (signal?.aborted) throw new BridgeError(CANCELLED);
    const connection = this.connection;
    if (!connection) throw new BridgeError(LINK_CLOSED);
    const id = ++this.counter;
    return new Promise<unknown>((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      const abort = () => {
        if (!this.pending.delete(id)) return;
        try {
          connection.socket.send(JSON.stringify({ cancel: id }));
        } catch {
          // a closed socket has nothing left to cancel
        }
        reject(new BridgeError(CANCELLED));
      };
      signal?.addEventListener("abort", abort, { once: true });
      connection.socket.send(JSON.stringify({ id, cmd, args }));
    });
  }

  private receive(connection: Connection, data: unknown): void {
    if (connection !== this.connection || typeof data !== "string") return;
    let message: Record<string, unknown>;
    try {
      message = JSON.parse(data) as Record<string, unknown>;
    } catch {
      console.error("[serve] unreadable frame");
      return;
    }
    if (!connection.accepted) {
      if ("err" in message) {
        connection.failed = true;
        const text = typeof message.err === "string" ? message.err : JSON.stringify(message.err);
        connection.settle.reject(new BridgeError(`${LINK_REFUSED}${text}`));
        connection.socket.close();
        return;
      }
      connection.accepted = true;
      this.options.onWelcome?.(message);
      this.options.onState?.({ kind: "open" });
      connection.settle.resolve();
      return;
    }
    if (typeof message.id === "number") {
      const waiting = this.pending.get(message.id);
      if (!waiting) return;
      this.pending.delete(message.id);
      if ("err" in message) waiting.reject(new BridgeError(message.err));
      else waiting.resolve(message.ok ?? null);
      return;
    }
    if (typeof message.event === "string") this.options.onEvent(message.event, message.payload);
  }

  private closed(connection: Connection): void {
    if (connection !== this.connection) return;
    this.connection = null;
    if (!connection.accepted && !connection.failed) connection.settle.reject(new BridgeError(`${LINK_UNREACHABLE}${this.options.address}`));
    if (connection.accepted) this.options.onState?.({ kind: "closed", error: LINK_CLOSED });
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const call of waiting) call.reject(new BridgeError(LINK_CLOSED));
    if (this.options.hasSubscribers()) this.retryLater();
  }

  private retryLater(): void {
    const setTimer = this.options.setTimer ?? ((run, ms) => void setTimeout(run, ms));
    setTimer(() => {
      if (!this.connection && this.options.hasSubscribers()) this.connect().catch(() => {});
    }, RECONNECT_MS);
  }
}
