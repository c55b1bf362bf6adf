// The one reader of the product account's state, shared by the settings
// page's chip, the sign-in screen and the onboarding: read when the first
// view subscribes, again on `account_changed` from this machine, whenever
// the local server becomes connected, and every 60 s.
import { call, errorText, isCancelled, linkState, listen, LOCAL } from "../bridge";
import { localServer } from "../bridge/servers";
import { createStore, type Store } from "../prefs/store";

export type SignInMethod = "github" | "google" | "email";

export interface AccountUser {
  id: string;
  name: string;
  email?: string | null;
  username?: string | null;
  githubLogin?: string | null;
  image?: string | null;
  providers?: string[];
}

export interface AccountState {
  user: AccountUser | null;
  signingIn: SignInMethod | null;
  finishing: boolean;
  error: string | null;
  emailOff: boolean;
}

export interface AccountReading {
  // The last answer; null before the first one and after a failed read.
  state: AccountState | null;
  // The text of the last failed read.
  failure: string | null;
  // A first answer or failure has come.
  settled: boolean;
}

export const ACCOUNT_POLL_MS = 60_000;

export interface AccountDeps {
  read: () => Promise<AccountState>;
  onChanged: (handler: () => void) => Promise<() => void>;
  // Calls back whenever the local server turns connected.
  onConnected: (handler: () => void) => () => void;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

export interface AccountReader extends Store<AccountReading> {
  refresh(): Promise<void>;
}

function normalise(raw: unknown): AccountState {
  const r = (raw ?? {}) as Record<string, unknown>;
  const user = r.user && typeof r.user === "object" ? (r.user as AccountUser) : null;
  const method = r.signingIn;
  return {
    user,
    signingIn: method === "github" || method === "google" || method === "email" ? method : null,
    finishing: r.finishing === true,
    error: typeof r.error === "string" ? r.error : null,
    emailOff: r.emailOff === true,
  };
}

export interface LocalReading<T> {
  state: T | null;
  failure: string | null;
  settled: boolean;
}

export interface LocalReadDeps {
  read: () => Promise<unknown>;
  onChanged: (handler: () => void) => Promise<() => void>;
  onConnected: (handler: () => void) => () => void;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

// A value of the local machine read while anybody looks at it: at the first
// subscriber, on its change event, whenever the local server turns connected,
// and every 60 s.
function createLocalReader<T>(deps: LocalReadDeps, normaliseRead: (raw: unknown) => T) {
  const inner = createStore<LocalReading<T>>({ state: null, failure: null, settled: false });
  let generation = 0;
  let subscribers = 0;
  let stop: (() => void) | null = null;
  const refresh = async () => {
    const mine = ++generation;
    try {
      const state = normaliseRead(await deps.read());
      // Of overlapping reads only the newest answer counts.
      if (mine === generation) inner.set({ state, failure: null, settled: true });
    } catch (err) {
      if (isCancelled(err) || mine !== generation) return;
      inner.set({ state: null, failure: errorText(err), settled: true });
    }
  };
  const start = () => {
    let closed = false;
    let unlisten: (() => void) | null = null;
    void deps.onChanged(() => void refresh()).then((u) => (closed ? u() : (unlisten = u)));
    const offConnected = deps.onConnected(() => void refresh());
    const timer = deps.setInterval(() => void refresh(), ACCOUNT_POLL_MS);
    void refresh();
    return () => {
      closed = true;
      unlisten?.();
      offConnected();
      deps.clearInterval(timer);
    };
  };
  return {
    get: inner.get,
    set: inner.set,
    refresh,
    subscribe(listener: () => void) {
      const off = inner.subscribe(listener);
      if (subscribers++ === 0) stop = start();
      return () => {
        off();
        if (--subscribers === 0) {
          stop?.();
          stop = null;
        }
      };
    },
  };
}

export function createAccountReader(deps: AccountDeps): AccountReader {
  return createLocalReader<AccountState>(deps, normalise);
}

export type OrgLinkReader = Store<LocalReading<boolean>> & { refresh(): Promise<void> };

// Whether this machine is linked to an organisation, read as the account is.
export function createOrgLinkReader(deps: LocalReadDeps): OrgLinkReader {
  return createLocalReader<boolean>(deps, (raw) => Boolean(raw && typeof raw === "object" && (raw as { linked?: unknown }).linked));
}

// Connected: the browser link is open, or the desktop's local server record
// says connected.
function onLocalConnected(handler: () => void): () => void {
  let wasLink = linkState.get().kind === "open";
  let wasLocal = localServer.get().status === "connected";
  const offLink = linkState.subscribe(() => {
    const now = linkState.get().kind === "open";
    if (now && !wasLink) handler();
    wasLink = now;
  });
  const offLocal = localServer.subscribe(() => {
    const now = localServer.get().status === "connected";
    if (now && !wasLocal) handler();
    wasLocal = now;
  });
  return () => {
    offLink();
    offLocal();
  };
}

// A local command read again when its event comes, on reconnect and by
// the clock.
function localReadDeps<T>(command: string, event: string) {
  return {
    read: () => call<T>(command, {}, LOCAL),
    onChanged: (handler: () => void) =>
      listen(event, (e) => {
        if (e.server === LOCAL) handler();
      }),
    onConnected: onLocalConnected,
    setInterval: (fn: () => void, ms: number) => setInterval(fn, ms),
    clearInterval: (h: unknown) => clearInterval(h as ReturnType<typeof setInterval>),
  };
}

let reader: AccountReader | null = null;
export function accountReader(): AccountReader {
  if (!reader) {
    reader = createAccountReader(localReadDeps<AccountState>("account_state", "account_changed"));
  }
  return reader;
}

let orgReader: OrgLinkReader | null = null;
export function orgLinkReader(): OrgLinkReader {
  if (!orgReader) {
    orgReader = createOrgLinkReader(localReadDeps<unknown>("org_link_state", "org_link_changed"));
  }
  return orgReader;
}

// "Signed in with GitHub and Google"; neither named reads "email".
export function providerLabel(providers: readonly string[] | undefined): string {
  const named: string[] = [];
  for (const p of providers ?? []) {
    const l = p.toLowerCase();
    if (l === "github" && !named.includes("GitHub")) named.push("GitHub");
    if (l === "google" && !named.includes("Google")) named.push("Google");
  }
  return named.length ? named.join(" and ") : "email";
}

// The first letters of the name's first and last words, or "?".
export function initials(name: string | null | undefined): string {
  const words = (name ?? "").trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  const first = Array.from(words[0])[0] ?? "";
  const last = words.length > 1 ? (Array.from(words[words.length - 1])[0] ?? "") : "";
  return (first + last).toUpperCase();
}
