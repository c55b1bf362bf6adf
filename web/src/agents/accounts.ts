// The agents' sign-ins as the Agents tab and the onboarding show them: the
// answer's shapes, the auth-type table and the texts of a row and a form.
import type { AvailabilityEntry } from "./availability";

export interface AgentAccount {
  provider?: string | null;
  label: string;
  state: "logged_in" | "logged_out" | "unknown";
  authType?: string | null;
  detail?: string | null;
  canSignOut?: boolean;
  canChangeMethod?: boolean;
  signsInElsewhere?: boolean;
}

export interface AgentEntry {
  harness: string;
  label: string;
  installed: boolean;
  accounts?: AgentAccount[];
  error?: string | null;
  providers?: { id: string; label: string }[];
  providerFreeform?: boolean;
}

export interface AuthMethod {
  id: string;
  label: string;
  hint?: string | null;
  needsKey?: boolean;
  command?: string | null;
}

// An account's auth type names the method it signed in with.
const AUTH_TYPE_METHODS: Record<string, string> = {
  "Claude subscription": "claudeai",
  "Anthropic Console": "console",
  "ChatGPT subscription": "chatgpt",
  "OpenAI API key": "api_key",
  OAuth: "oauth",
  "API key": "api_key",
};

export function methodOfAuthType(authType: string | null | undefined): string | null {
  // Own keys only: "constructor" or "toString" name no method either.
  return authType && Object.hasOwn(AUTH_TYPE_METHODS, authType) ? AUTH_TYPE_METHODS[authType] : null;
}

export function accountDetail(a: AgentAccount): string {
  if (a.state === "logged_in") {
    const joined = [a.authType, a.detail].filter((x): x is string => Boolean(x)).join(" · ");
    return joined || "Signed in";
  }
  if (a.detail) return a.detail;
  return a.state === "logged_out" ? "Not signed in" : "Couldn't tell";
}

export function usesKey(a: AgentAccount): boolean {
  return /key/i.test(a.authType ?? "");
}

// Kept while still offered, else the method in use, else the only one.
export function chosenMethod(methods: readonly AuthMethod[], selected: string | null, inUse: string | null): string | null {
  if (selected && methods.some((m) => m.id === selected)) return selected;
  if (inUse && methods.some((m) => m.id === inUse)) return inUse;
  return methods.length === 1 ? methods[0].id : null;
}

// "Reauthorize" when the account was signed in and the method chosen is the
// one in use (or none is known).
export function reauthorizing(account: AgentAccount | null, chosen: string | null, inUse: string | null): boolean {
  if (!account || account.state !== "logged_in") return false;
  return inUse === null || chosen === inUse;
}

export const CUSTOM_PROVIDER = "__custom__";

// The provider the form sends: a listed one, or the trimmed custom name.
export function formProvider(choice: string | null, custom: string): string | null {
  if (choice === CUSTOM_PROVIDER) return custom.trim() || null;
  return choice;
}

export function showSwitchTitle(lastShown: boolean, on: boolean): string {
  if (lastShown) return "At least one harness has to stay on";
  return on ? "Turn off to hide from the agent picker" : "Turn on to show in the agent picker";
}

// "Not installed", unless the reason says something else than that: another
// machine's server may find the program and still refuse it.
export function notInstalledText(availability: AvailabilityEntry | undefined): string {
  const reason = availability?.reason;
  if (!reason || reason.includes("isn't installed")) return "Not installed";
  return reason;
}
