// Reading the shell command lines a bot runs for the messages it sends: every
// "nolm " outside quotes and here-documents starts a command, read with shell
// quoting up to ";", "&", "|" or the line's end.

export type NolmMessage = { kind: "session"; target: string; text: string } | { kind: "bot"; bot: string; text: string };

const SESSION_ID = /^[0-9a-f][0-9a-f-]{7,}$/i;
const BOUNDARY = /[\s;&|()`]/;

interface Doc {
  delimiter: string;
  strip: boolean;
}

// "<<", "<<-", then the delimiter, bare or quoted, from position i (at "<<").
function readHereDocStart(s: string, i: number): { doc: Doc; end: number } | null {
  let j = i + 2;
  let strip = false;
  if (s[j] === "-") {
    strip = true;
    j++;
  }
  while (s[j] === " " || s[j] === "\t") j++;
  let delimiter = "";
  const q = s[j];
  if (q === "'" || q === '"') {
    const close = s.indexOf(q, j + 1);
    if (close < 0) return null;
    delimiter = s.slice(j + 1, close);
    j = close + 1;
  } else {
    const m = /^[A-Za-z0-9_\-.]+/.exec(s.slice(j));
    if (!m) return null;
    delimiter = m[0];
    j += delimiter.length;
  }
  return delimiter ? { doc: { delimiter, strip }, end: j } : null;
}

// The body of a here-document whose first line starts at `from`: its text and
// the position after the delimiter's line.
function readHereDocBody(s: string, from: number, doc: Doc): { text: string; end: number } {
  const lines: string[] = [];
  let at = from;
  while (at <= s.length) {
    const nl = s.indexOf("\n", at);
    const line = s.slice(at, nl < 0 ? s.length : nl);
    const next = nl < 0 ? s.length : nl + 1;
    if ((doc.strip ? line.replace(/^\t+/, "") : line) === doc.delimiter) return { text: lines.join("\n"), end: next };
    lines.push(doc.strip ? line.replace(/^\t+/, "") : line);
    if (nl < 0) return { text: lines.join("\n"), end: s.length };
    at = next;
  }
  return { text: lines.join("\n"), end: s.length };
}

// "$(cat <<'EOF'\n…\nEOF\n)" at i: the document's text and where it ends.
function readCatHereDoc(s: string, i: number): { text: string; end: number } | null {
  const m = /^\$\(\s*cat\s+(?=<<)/.exec(s.slice(i));
  if (!m) return null;
  const start = readHereDocStart(s, i + m[0].length);
  if (!start) return null;
  const nl = s.indexOf("\n", start.end);
  if (nl < 0 || s.slice(start.end, nl).trim() !== "") return null;
  const body = readHereDocBody(s, nl + 1, start.doc);
  let j = body.end;
  while (j < s.length && /\s/.test(s[j])) j++;
  if (s[j] !== ")") return null;
  return { text: body.text, end: j + 1 };
}

// One command's words from i; null when it asks for help. `end` is where the
// top-level scan goes on.
function readCommand(s: string, i: number): { words: string[] | null; end: number; docs: Doc[] } {
  const words: string[] = [];
  const docs: Doc[] = [];
  let word: string | null = null;
  const push = () => {
    if (word !== null) words.push(word);
    word = null;
  };
  let j = i;
  while (j < s.length) {
    const c = s[j];
    if (c === "\\" && s[j + 1] === "\n") {
      j += 2;
      continue;
    }
    if (c === "\n" || c === ";" || c === "&" || c === "|") break;
    if (c === " " || c === "\t") {
      push();
      j++;
      continue;
    }
    if (c === "<" && s[j + 1] === "<" && s[j + 2] !== "<") {
      const start = readHereDocStart(s, j);
      if (start) {
        push();
        docs.push(start.doc);
        j = start.end;
        continue;
      }
    }
    if (c === "'") {
      const close = s.indexOf("'", j + 1);
      const end = close < 0 ? s.length : close;
      word = (word ?? "") + s.slice(j + 1, end);
      j = end + 1;
      continue;
    }
    if (c === '"') {
      let text = "";
      let k = j + 1;
      while (k < s.length && s[k] !== '"') {
        if (s[k] === "\\" && k + 1 < s.length) {
          const n = s[k + 1];
          if (n === "\n") k += 2;
          else if ('"\\$`'.includes(n)) {
            text += n;
            k += 2;
          } else {
            text += "\\";
            k++;
          }
          continue;
        }
        if (s[k] === "$" && s[k + 1] === "(") {
          const sub = readCatHereDoc(s, k);
          if (sub) {
            text += sub.text;
            k = sub.end;
            continue;
          }
        }
        text += s[k];
        k++;
      }
      word = (word ?? "") + text;
      j = k + 1;
      continue;
    }
    if (c === "$" && s[j + 1] === "(") {
      const sub = readCatHereDoc(s, j);
      if (sub) {
        word = (word ?? "") + sub.text;
        j = sub.end;
        continue;
      }
    }
    if (c === "\\" && j + 1 < s.length) {
      word = (word ?? "") + s[j + 1];
      j += 2;
      continue;
    }
    word = (word ?? "") + c;
    j++;
  }
  push();
  // Options that say nothing of the message.
  const kept: string[] = [];
  for (let k = 0; k < words.length; k++) {
    const w = words[k];
    if (w === "-h" || w === "--help") return { words: null, end: j, docs };
    if (w === "--ask" || w.startsWith("--machine=")) continue;
    if (w === "--machine") {
      k++;
      continue;
    }
    kept.push(w);
  }
  return { words: kept, end: j, docs };
}

// The word lists of every nolm command in a command line (null for one that
// asks for help).
export function nolmCommands(command: string): (string[] | null)[] {
  const s = command;
  const found: (string[] | null)[] = [];
  const pending: Doc[] = [];
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    if (c === "\n") {
      i++;
      // Here-documents begin on the line after their command.
      while (pending.length) i = readHereDocBody(s, i, pending.shift()!).end;
      continue;
    }
    if (c === "\\") {
      i += 2;
      continue;
    }
    if (c === "'") {
      const close = s.indexOf("'", i + 1);
      i = close < 0 ? s.length : close + 1;
      continue;
    }
    if (c === '"') {
      let k = i + 1;
      while (k < s.length && s[k] !== '"') k += s[k] === "\\" ? 2 : 1;
      i = k + 1;
      continue;
    }
    if (c === "<" && s[i + 1] === "<" && s[i + 2] !== "<") {
      const start = readHereDocStart(s, i);
      if (start) {
        pending.push(start.doc);
        i = start.end;
        continue;
      }
    }
    if (s.startsWith("nolm", i) && (i === 0 || BOUNDARY.test(s[i - 1])) && /[ \t]/.test(s[i + 4] ?? "")) {
      const cmd = readCommand(s, i + 5);
      found.push(cmd.words);
      pending.push(...cmd.docs);
      i = cmd.end;
      continue;
    }
    i++;
  }
  return found;
}

// The messages a command line sends.
export function nolmMessages(command: string): NolmMessage[] {
  const out: NolmMessage[] = [];
  for (const words of nolmCommands(command)) {
    if (!words) continue;
    let rest = words;
    if (rest[0] === "session" && rest[1] === "send") rest = rest.slice(1);
    if (rest[0] === "send" && rest.length >= 3 && SESSION_ID.test(rest[1])) {
      out.push({ kind: "session", target: rest[1], text: rest.slice(2).join(" ") });
    } else if (words[0] === "bot" && words[1] === "send" && words.length >= 4) {
      out.push({ kind: "bot", bot: words[2], text: words.slice(3).join(" ") });
    }
  }
  return out;
}

// Whether the command line starts a task ("nolm new", "nolm session new").
export function startsTask(command: string): boolean {
  return nolmCommands(command).some((w) => !!w && (w[0] === "new" || (w[0] === "session" && w[1] === "new")));
}

// A tool call's input command: a string, or a list of strings joined with spaces.
export function commandOf(input: unknown): string | null {
  if (!input || typeof input !== "object") return null;
  const c = (input as { command?: unknown }).command;
  if (typeof c === "string") return c;
  if (Array.isArray(c) && c.every((w) => typeof w === "string")) return c.join(" ");
  return null;
}
