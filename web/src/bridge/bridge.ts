// The one way views reach native code: `call` runs a named command on the
// machine that owns it, `listen` subscribes to a named event.
import { BridgeError, CANCELLED } from "./errors";
import { LOCAL, isQualified, parsePath, qualify } from "./paths";
import { qualifyRecords } from "./qualify";
import { recordSessionServer, serverOfSession } from "./registry";
import { ServeLink, type ServeLinkOptions } from "./serve_link";
import { DESKTOP_ONLY, QUALIFIED_EVENTS, RESULT_QUALIFIED, isAlwaysLocal } from "./tables";

export interface BridgeEvent<P = unknown> {
  event: string;
  id: 0;
  payload: P;
  server: string;
}
export type Handler<P = unknown> = (event: BridgeEvent<P>) => void;

// The desktop web view's shell: its commands and its event subscription.
export interface Shell {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export interface BridgeOptions {
  // Browser mode: the page's query named a token.
  browser?: Omit<ServeLinkOptions, "hasSubscribers" | "onEvent">;
  shell?: Shell;
}

export interface Bridge {
  call<T = unknown>(cmd: string, args?: Record<string, unknown>, server?: string, signal?: AbortSignal): Promise<T>;
  listen<P = unknown>(event: string, handler: Handler<P>): Promise<() => void>;
  browserMode: boolean;
  link: ServeLink | null;
}

// The arguments with machine-qualified paths made bare, and the one server
// they name.
export function unqualifyArgs(args: Record<string, unknown>): { args: Record<string, unknown>; server?: string } {
  let named: string | undefined;
  const strip = (text: string): string => {
    if (!isQualified(text)) return text;
    const { server, path } = parsePath(text);
    if (named !== undefined && named !== server) throw new BridgeError(`one call names two servers (${named}, ${server})`);
    named = server;
    return path;
  };
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (typeof value === "string") out[key] = strip(value);
    else if (Array.isArray(value)) out[key] = value.map((item) => (typeof item === "string" ? strip(item) : item));
    else out[key] = value;
  }
  return { args: out, server: named };
}

// A remote server's event as the handlers see it.
export function remoteEventPayload(event: string, payload: unknown, server: string): unknown {
  if (payload !== null && typeof payload === "object" && !Array.isArray(payload)) {
    const id = (payload as Record<string, unknown>).sessionId;
    if (typeof id === "string") recordSessionServer(id, server);
  }
  if (QUALIFIED_EVENTS.has(event)) return qualifyRecords(payload, server, true);
  if (event === "doc_changed" && typeof payload === "string") return qualify(payload, server);
  return payload;
}

const NO_SHELL: Shell = {
  invoke: () => Promise.reject(new BridgeError("the desktop shell is not available in this build yet.")),
  listen: () => Promise.resolve(() => {}),
};

export function createBridge(options: BridgeOptions): Bridge {
  const handlers = new Map<string, Set<Handler>>();
  let ticketCounter = 0;
  let remoteFeed: Promise<unknown> | null = null;

  const deliver = (event: string, payload: unknown, server: string, only?: Handler) => {
    const set = handlers.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      if (only && handler !== only) continue;
      if (!set.has(handler)) continue;
      handler({ event, id: 0, payload, server });
    }
  };

  const link = options.browser
    ? new ServeLink({
        ...options.browser,
        hasSubscribers: () => handlers.size > 0,
        onEvent: (event, payload) => deliver(event, payload, LOCAL),
      })
    : null;
  const shell = options.shell ?? NO_SHELL;

  async function call<T>(cmd: string, rawArgs: Record<string, unknown> = {}, server?: string, signal?: AbortSignal): Promise<T> {
    if (signal?.aborted) throw new BridgeError(CANCELLED);
    const { args, server: named } = unqualifyArgs(rawArgs);
    const sessionId = typeof args.sessionId === "string" ? args.sessionId : undefined;
    const target = server ?? named ?? (isAlwaysLocal(cmd) ? LOCAL : sessionId ? serverOfSession(sessionId) : LOCAL);
    if (named !== undefined && sessionId) recordSessionServer(sessionId, named);
    let answer: unknown;
    if (target === LOCAL && link) {
      answer = await link.call(cmd, args, signal);
    } else if (target === LOCAL && DESKTOP_ONLY.has(cmd)) {
      answer = await shell.invoke(cmd, args);
    } else {
      answer = await invokeOnServer(target, cmd, args, signal);
    }
    if (RESULT_QUALIFIED.has(cmd)) answer = qualifyRecords(answer, target, true);
    return answer as T;
  }

  function invokeOnServer(target: string, cmd: string, args: Record<string, unknown>, signal?: AbortSignal): Promise<unknown> {
    if (!signal) return shell.invoke("server_invoke", { server: target, cmd, args });
    const ticket = `t${++ticketCounter}`;
    return new Promise<unknown>((resolve, reject) => {
      let done = false;
      const abort = () => {
        if (done) return;
        done = true;
        shell.invoke("server_cancel", { ticket }).catch(() => {});
        reject(new BridgeError(CANCELLED));
      };
      signal.addEventListener("abort", abort, { once: true });
      shell.invoke("server_invoke", { server: target, cmd, args, ticket }).then(
        (value) => {
          if (done) return;
          done = true;
          signal.removeEventListener("abort", abort);
          resolve(value);
        },
        (error) => {
          if (done) return;
          done = true;
          signal.removeEventListener("abort", abort);
          reject(error instanceof Error ? error : new BridgeError(error));
        },
      );
    });
  }

  async function listen<P>(event: string, handler: Handler<P>): Promise<() => void> {
    const h = handler as Handler;
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    set.add(h);
    let direct: (() => void) | null = null;
    if (link) {
      link.connect().catch(() => {});
    } else {
      if (!remoteFeed) {
        remoteFeed = shell
          .listen("server_event", (raw) => {
            const wrapped = raw as { event?: unknown; payload?: unknown; server?: unknown };
            if (typeof wrapped?.event !== "string" || typeof wrapped.server !== "string") return;
            const payload = remoteEventPayload(wrapped.event, wrapped.payload, wrapped.server);
            deliver(wrapped.event, payload, wrapped.server);
          })
          .catch(() => {});
      }
      direct = await shell.listen(event, (payload) => {
        if (handlers.get(event)?.has(h)) deliver(event, payload, LOCAL, h);
      });
    }
    return () => {
      direct?.();
      const current = handlers.get(event);
      if (!current) return;
      current.delete(h);
      if (current.size === 0) handlers.delete(event);
    };
  }

  return { call, listen, browserMode: link !== null, link };
}
