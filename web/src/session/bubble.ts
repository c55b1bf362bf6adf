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
  | { kind: "struck"; text: string }
  | { kind: "code"; text: string }
  | { kind: "mention"; path: string; name: string; line?: number }
  | { kind: "issue"; key: string }
  | { kind: "session"; sessionId: string; title: string }
  | { kind: "bot"; botId: string; name: string }
  | { kind: "link"; href: string; text?: string };

const UUID = "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}";

// One alternative per form the composer writes; the groups, in order: bot
// name and id, task title and id, file path, issue key, named link text and
// address, bare address, strong (two), struck, emphasis (two), code.
const TOKEN = new RegExp(
  [
    `(?<=^|\\s)@([^@&\\s()][^@&\\n()]*?) \\((${UUID})\\)`,
    `(?<=^|\\s)&([^&\\n]*?) \\((${UUID})\\)`,
    `(?<=^|\\s)@(\\S+)`,
    `(?<=^|[\\s(\\["'])#([\\w.-]+\\/[\\w.-]+#\\d+|[A-Za-z]+-\\d+|\\d+)\\b`,
    `\\[([^\\]\\n]+)\\]\\((https?:\\/\\/[^\\s()]+)\\)`,
    `\\bhttps?:\\/\\/\\S+`,
    `\\*\\*([^*\\n]+)\\*\\*`,
    `(?<![\\w_])__([^_\\n]+)__(?![\\w_])`,
    `~~([^~\\n]+)~~`,
    `(?<![\\w*])\\*([^*\\n]+)\\*(?![\\w*])`,
    `(?<![\\w_])_([^_\\n]+)_(?![\\w_])`,
    "`([^`\\n]+)`",
  ].join("|"),
  "g",
);

function lastPart(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

// A bare address ends before trailing punctuation and before a ")" that
// opens nowhere inside it.
function trimLink(raw: string): string {
  let s = raw;
  for (;;) {
    const last = s.charAt(s.length - 1);
    if (/[.,;:!?'"\]>]/.test(last)) s = s.slice(0, -1);
    else if (last === ")" && (s.match(/\(/g)?.length ?? 0) < (s.match(/\)/g)?.length ?? 0)) s = s.slice(0, -1);
    else return s;
  }
}

// An issue key as it reads: Linear letters in upper case.
const issueKey = (key: string) => (/^[A-Za-z]+-\d+$/.test(key) ? key.toUpperCase() : key);

// `isBot`: whether an id names a known bot; "@name (id)" of any other id is
// a file mention followed by text.
export function parseBubble(text: string, isBot: (id: string) => boolean = () => false): Piece[] {
  const out: Piece[] = [];
  let last = 0;
  const plain = (s: string) => {
    if (s === "") return;
    const prev = out[out.length - 1];
    if (prev?.kind === "text") prev.text += s;
    else out.push({ kind: "text", text: s });
  };
  TOKEN.lastIndex = 0;
  for (let m = TOKEN.exec(text); m !== null; m = TOKEN.exec(text)) {
    const at = m.index;
    plain(text.slice(last, at));
    last = at + m[0].length;
    if (m[1] !== undefined) {
      if (isBot(m[2])) {
        out.push({ kind: "bot", botId: m[2], name: m[1] });
        continue;
      }
      // Not a bot: read the first word as a path and go on after it.
      last = at + 1 + m[1].split(/\s/)[0].length;
      TOKEN.lastIndex = last;
      const path = text.slice(at + 1, last);
      out.push(mention(path));
    } else if (m[3] !== undefined) {
      out.push({ kind: "session", sessionId: m[4], title: m[3] });
    } else if (m[5] !== undefined) {
      out.push(mention(m[5]));
    } else if (m[6] !== undefined) {
      out.push({ kind: "issue", key: issueKey(m[6]) });
    } else if (m[7] !== undefined) {
      out.push({ kind: "link", href: m[8], text: m[7] });
    } else if (m[9] !== undefined || m[10] !== undefined) {
      out.push({ kind: "strong", text: m[9] ?? m[10] });
    } else if (m[11] !== undefined) {
      out.push({ kind: "struck", text: m[11] });
    } else if (m[12] !== undefined || m[13] !== undefined) {
      out.push({ kind: "em", text: m[12] ?? m[13] });
    } else if (m[14] !== undefined) {
      out.push({ kind: "code", text: m[14] });
    } else {
      const href = trimLink(m[0]);
      last = at + href.length;
      TOKEN.lastIndex = last;
      out.push({ kind: "link", href });
    }
  }
  plain(text.slice(last));
  return out;
}

function mention(token: string): Piece {
  const lm = /^(.*?):(\d+)(?:-\d+)?$/.exec(token);
  const path = lm ? lm[1] : token;
  return { kind: "mention", path, name: lastPart(path), ...(lm ? { line: Number(lm[2]) } : {}) };
}

const TINTED = ["greptile", "greploop", "cli-review", "check-pr"];

export function isTinted(text: string): boolean {
  const m = /^\/([\w-]+)(?:\s|$)/.exec(text.trimStart());
  return m !== null && TINTED.includes(m[1]);
}

export const CLAMP_LINES = 20;
