// A user message as its bubble draws it: the relayed header taken off, and
// the text cut into plain runs, emphasis, mentions, issue references and
// web links.

export interface Relayed {
  kind: "session" | "bot" | "routine";
  title: string;
  sessionId: string;
  machine?: string;
  cannotReply: boolean;
  asks: boolean;
  reply: boolean;
}

const HEADER =
  /^\[(message|reply) from the Nolm (session|bot|routine) "(.*)" \(([^()\s]+)\)( on (.+?))?(, which this machine cannot message back)?(; it asks for an answer: end your turn with it, written for that bot, and Nolm passes it back)?( to your question, passed back by Nolm; it needs no answer)?\]\n\n/s;

// The header the native side wrote in front of a relayed message, if any.
export function splitRelayed(text: string): { header: Relayed | null; body: string } {
  const m = HEADER.exec(text);
  if (!m) return { header: null, body: text };
  const reply = m[1] === "reply";
  // A reply ends with its own phrase; a message never carries it.
  if (reply !== (m[9] !== undefined)) return { header: null, body: text };
  if (reply && m[8] !== undefined) return { header: null, body: text };
  return {
    header: {
      kind: m[2] as Relayed["kind"],
      title: m[3],
      sessionId: m[4],
      machine: m[6],
      cannotReply: m[7] !== undefined,
      asks: m[8] !== undefined,
      reply,
    },
    body: text.slice(m[0].length),
  };
}

export type Piece =
  | { kind: "text"; text: string }
  | { kind: "em"; text: string }
  | { kind: "strong"; text: string }
  | { kind: "mention"; path: string; name: string; line?: number }
  | { kind: "issue"; key: string }
  | { kind: "link"; href: string };

const TOKEN =
  /(?<=^|\s)@(\S+)|(?<=^|[\s(])#([A-Za-z][\w-]*-\d+|\d+)\b|\bhttps?:\/\/[^\s<>"']*[^\s<>"'.,;:!?)\]]|\*\*([^*\n]+)\*\*|(?<![\w*])\*([^*\n]+)\*(?![\w*])|(?<![\w_])_([^_\n]+)_(?![\w_])/g;

function lastPart(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

export function parseBubble(text: string): Piece[] {
  const out: Piece[] = [];
  let last = 0;
  const plain = (s: string) => {
    if (s === "") return;
    const prev = out[out.length - 1];
    if (prev?.kind === "text") prev.text += s;
    else out.push({ kind: "text", text: s });
  };
  for (const m of text.matchAll(TOKEN)) {
    const at = m.index ?? 0;
    plain(text.slice(last, at));
    last = at + m[0].length;
    if (m[1] !== undefined) {
      const lm = /^(.*?):(\d+)(?:-\d+)?$/.exec(m[1]);
      const path = lm ? lm[1] : m[1];
      out.push({ kind: "mention", path, name: lastPart(path), ...(lm ? { line: Number(lm[2]) } : {}) });
    } else if (m[2] !== undefined) {
      out.push({ kind: "issue", key: m[2] });
    } else if (m[3] !== undefined) {
      out.push({ kind: "strong", text: m[3] });
    } else if (m[4] !== undefined || m[5] !== undefined) {
      out.push({ kind: "em", text: m[4] ?? m[5] });
    } else {
      out.push({ kind: "link", href: m[0] });
    }
  }
  plain(text.slice(last));
  return out;
}

const TINTED = ["greptile", "greploop", "cli-review", "check-pr"];

export function isTinted(text: string): boolean {
  const m = /^\/([\w-]+)(?:\s|$)/.exec(text.trimStart());
  return m !== null && TINTED.includes(m[1]);
}

export const CLAMP_LINES = 20;
