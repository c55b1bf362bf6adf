// The page's side of the highlighter: one worker, started on first use;
// each ask is cancelled when its view no longer needs it.
import type { Answer, Ask, WireToken } from "./protocol";

const NAMES: Record<string, string> = {
  makefile: "make",
  gnumakefile: "make",
  dockerfile: "docker",
  "cmakelists.txt": "cmake",
  "package.json": "json",
  ".bashrc": "bash",
  ".zshrc": "zsh",
  ".gitignore": "ignore",
};
const EXTENSIONS: Record<string, string> = {
  h: "cpp",
  hh: "cpp",
  hpp: "cpp",
  cc: "cpp",
  cxx: "cpp",
  mjs: "javascript",
  cjs: "javascript",
  mts: "typescript",
  cts: "typescript",
  yml: "yaml",
  htm: "html",
  txt: "",
  text: "",
  log: "",
};

// The grammar a file name asks for; "" for plain text. The worker knows the
// grammars and their other names, and answers plain for the rest.
export function languageOf(path: string): string {
  const name = (path.split("/").pop() ?? path).toLowerCase();
  if (name in NAMES) return NAMES[name];
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return "";
  const ext = name.slice(dot + 1);
  return ext in EXTENSIONS ? EXTENSIONS[ext] : ext;
}

interface Pending {
  chunk: (from: number, lines: WireToken[][]) => void;
  end: (ok: boolean) => void;
}

let worker: Worker | null = null;
let counter = 0;
const pending = new Map<number, Pending>();

function start(): Worker {
  if (worker) return worker;
  worker = new Worker(new URL("./worker.ts", import.meta.url), { type: "module" });
  worker.onmessage = (e: MessageEvent<Answer>) => {
    const a = e.data;
    const p = pending.get(a.id);
    if (!p) return;
    if (a.kind === "chunk") p.chunk(a.from, a.lines);
    else {
      pending.delete(a.id);
      if (a.kind === "failed") console.info("[highlight]", a.error);
      p.end(a.kind === "done");
    }
  };
  worker.onerror = (e) => {
    console.info("[highlight] the worker failed:", e.message);
    for (const p of pending.values()) p.end(false);
    pending.clear();
    worker = null;
  };
  return worker;
}

export interface TokenizeRequest {
  text: string;
  lang: string;
  theme: string;
  themes: string[];
  chunk: (from: number, lines: WireToken[][]) => void;
  end: (ok: boolean) => void;
}

export function tokenize(req: TokenizeRequest): () => void {
  const id = ++counter;
  let w: Worker;
  try {
    w = start();
  } catch (e) {
    console.info("[highlight] no worker:", e);
    req.end(false);
    return () => {};
  }
  pending.set(id, { chunk: req.chunk, end: req.end });
  const ask: Ask = { kind: "tokenize", id, text: req.text, lang: req.lang, theme: req.theme, themes: req.themes };
  w.postMessage(ask);
  return () => {
    if (!pending.delete(id)) return;
    w.postMessage({ kind: "cancel", id } satisfies Ask);
  };
}
