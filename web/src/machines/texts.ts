// How other machines read on screen: the masked form of a login line or
// address, the connection kind, the state line of a server row, and the
// masking of error texts that may carry an address or a token.
import { isUnreachable } from "../bridge/errors";
import type { ServerRecord } from "../bridge/servers";

const DOTS = "••••";

// Only the user and the first four characters of the host are shown.
export function maskAddress(line: string): string {
  const words = line
    .trim()
    .replace(/^ssh\s+/, "")
    .split(/\s+/)
    .filter(Boolean);
  const word = words.find((w) => w.includes("@")) ?? words[words.length - 1] ?? "";
  let rest = word;
  let kept = "";
  const scheme = rest.indexOf("://");
  if (scheme >= 0) {
    kept = rest.slice(0, scheme + 3);
    rest = rest.slice(scheme + 3);
  }
  const at = rest.lastIndexOf("@");
  if (at >= 0) {
    kept += rest.slice(0, at + 1);
    rest = rest.slice(at + 1);
  }
  const host = rest.split(/[\s/]/)[0];
  return `${kept}${host.slice(0, 4)}${DOTS}`;
}

// An error shown in a row names no address, token or key in full.
export function maskErrorText(text: string): string {
  return text
    .replace(/wss?:\/\/[^\s"'<>()]+/gi, (address) => {
      // A sentence's punctuation after the address stays.
      const tail = /[.,:;!?]+$/.exec(address)?.[0] ?? "";
      return maskAddress(address.slice(0, address.length - tail.length)) + tail;
    })
    .replace(/token=[^\s&"'<>]+/gi, `token=${DOTS}`)
    .replace(/[0-9a-f]{64,}/gi, DOTS);
}

export function connectionKind(server: Pick<ServerRecord, "boat" | "ssh" | "url">): string {
  if (server.boat) return "Boat sandbox";
  if (server.ssh) return "SSH";
  if (isRelayAddress(server.url ?? "")) return "Relay";
  return "Address";
}

export function hostOf(address: string): string {
  try {
    return new URL(address).hostname.toLowerCase();
  } catch {
    return "";
  }
}

export function isRelayAddress(address: string): boolean {
  const host = hostOf(address);
  return host.startsWith("relay.") || host.includes(".relay.");
}

// The same scheme and host name, "ws" and "wss" compared as "https": the
// same machine over its own address.
export function sameMachineAddress(a: string, b: string): boolean {
  const norm = (address: string) => {
    try {
      const url = new URL(address.replace(/^wss?:/i, "https:"));
      return url.hostname ? `${url.protocol}//${url.hostname.toLowerCase()}` : null;
    } catch {
      return null;
    }
  };
  const x = norm(a);
  return x !== null && x === norm(b);
}

// The address and token of "nolm tunnel"'s line, when the text is that line.
export function addressAndToken(text: string): { address: string; token: string } | null {
  const words = text.trim().split(/\s+/);
  if (words.length !== 2 || !/^[0-9a-fA-F]{64}$/.test(words[1])) return null;
  return { address: words[0], token: words[1] };
}

export const ORG_COLOURS = ["blue", "orange", "emerald", "violet", "pink", "cyan"] as const;

export function orgColour(id: string): (typeof ORG_COLOURS)[number] {
  let hash = 0;
  for (let i = 0; i < id.length; i++) hash = (Math.imul(hash, 31) + id.charCodeAt(i)) | 0;
  return ORG_COLOURS[Math.abs(hash) % ORG_COLOURS.length];
}

export function orgLetter(name: string | null | undefined): string {
  const trimmed = (name ?? "").trim();
  return (trimmed ? [...trimmed][0] : "N").toUpperCase();
}

export interface StateLine {
  text: string;
  error?: boolean;
}

const STAGE_TEXTS: Record<string, string> = {
  connecting: "Connecting…",
  finding: "Finding the server…",
  starting: "Starting the server…",
};

export function stageText(stage: string | null | undefined): string {
  return STAGE_TEXTS[stage ?? "connecting"] ?? "Connecting…";
}

export function rowError(error: string): string {
  if (isUnreachable(error)) return "Not reachable";
  return maskErrorText(error);
}

export function minutesLeft(stopsAt: string, now: number): number | null {
  const at = Date.parse(stopsAt);
  if (Number.isNaN(at)) return null;
  return Math.max(1, Math.ceil((at - now) / 60_000));
}

// The first of the row's states that applies; none while the server is off.
export function serverStateLine(server: ServerRecord, now: number): StateLine | null {
  if (!server.on) return null;
  const boat = server.boat;
  if (boat?.phase === "resuming") return { text: "Resuming… This can take a few minutes." };
  if (boat && boat.phase === "stopped") return { text: boat.note ? `Stopped · ${boat.note}` : "Stopped" };
  if (boat?.warning && boat.stopsAt) {
    const n = minutesLeft(boat.stopsAt, now);
    if (n !== null) return { text: `Stops in ${n} min` };
  }
  if (server.status === "connecting") return { text: stageText(server.stage) };
  if (server.status === "disconnected") {
    const text = boat?.note || server.error;
    if (text) return { text: boat?.note ? boat.note : rowError(text), error: true };
  }
  return null;
}

export function isStopped(server: Pick<ServerRecord, "boat"> | undefined): boolean {
  return Boolean(server?.boat && server.boat.phase !== "running");
}

// Which of a server row's "Resume" and "Retry" buttons show: Resume for a
// stopped sandbox, Retry for a server that is on, disconnected and not a
// resting (stopped or resuming) sandbox.
export function rowRecovery(server: Pick<ServerRecord, "boat" | "on" | "status">): { resume: boolean; retry: boolean } {
  return {
    resume: server.boat?.phase === "stopped",
    retry: Boolean(server.on) && server.status === "disconnected" && !isStopped(server),
  };
}

export function unfinishedWarning(titles: readonly string[]): string | null {
  if (titles.length === 0) return null;
  const count = titles.length === 1 ? "1 task" : `${titles.length} tasks`;
  const quoted = titles.map((t) => `“${t}”`).join(", ");
  return `${count} here last looked unfinished — running, waiting on you, or with an unmerged PR: ${quoted}. Removing clears them from this device; anything running keeps running there.`;
}

// "a", "a and b", "a, b and c".
export function listWithAnd(names: readonly string[]): string {
  if (names.length <= 1) return names.join("");
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

export function osLabel(os: string): string {
  if (os === "Darwin") return "macOS";
  return os || "something else";
}

export interface TailscaleLinks {
  download: string;
  dns: string;
}

export function tailscalePrompt(kind: string, linux: boolean, links: TailscaleLinks): string {
  const steps = [
    `Install Tailscale if it's missing: ${links.download}`,
    "Make sure it runs and is signed in (`tailscale status` should list this machine).",
    `Make sure the tailnet has MagicDNS and HTTPS certificates on: ${links.dns}`,
  ];
  if (linux) steps.push("Let my user change Tailscale's settings without sudo: `sudo tailscale set --operator=$USER`.");
  return [
    `Set up Tailscale on this ${kind} so the Nolm server on it can be reached over my tailnet.`,
    "",
    ...steps.map((s, i) => `${i + 1}. ${s}`),
    "",
    "Don't run `tailscale serve` yourself; Nolm does that once this is done. Tell me when a step needs me, like signing in in a browser.",
  ].join("\n");
}

export const INSTALL_LINES = 400;

// The install output box keeps its last lines, each whole.
export function appendOutput(lines: readonly string[], text: string, keep = INSTALL_LINES): string[] {
  const added = text.split(/\r?\n/);
  if (added.length > 1 && added[added.length - 1] === "") added.pop();
  const all = [...lines, ...added];
  return all.length > keep ? all.slice(all.length - keep) : all;
}
