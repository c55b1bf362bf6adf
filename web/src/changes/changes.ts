// What the changes views read from the machine, and the caches and rules
// they share. Kept free of React so the rules can be tested alone.

export type FileStatus = "added" | "modified" | "deleted" | "renamed";

export interface ChangedFile {
  path: string;
  oldPath: string | null;
  status: FileStatus;
  added: number;
  removed: number;
  binary: boolean;
}

export interface ChangeSet {
  base: string;
  head: string;
  files: ChangedFile[];
  added: number;
  removed: number;
}

export interface FileVersions {
  oldText: string | null;
  newText: string | null;
  unreadable: "binary" | "too_large" | null;
}

export interface Commit {
  sha: string;
  parent: string | null;
  subject: string;
  body: string;
  author: string;
  authorEmail: string;
  authoredAt: string;
}

// git's empty tree: a root commit is compared with it.
export type ChangesTab = "uncommitted" | "branch" | "history";

// The changes view's choices: the commit shown on Branch, the commit open on
// History, and each tab's own chosen file path.
export interface ViewChoices {
  branchSha: string | null;
  historySha: string | null;
  chosen: Record<ChangesTab, string | null>;
}

export const NO_CHOICES: ViewChoices = { branchSha: null, historySha: null, chosen: { uncommitted: null, branch: null, history: null } };

// A click on a commit: Branch selects it and forgets its chosen file; History
// opens it, or closes it when open, and keeps its chosen file.
export function clickCommit(choices: ViewChoices, tab: "branch" | "history", sha: string): ViewChoices {
  if (tab === "branch") return { ...choices, branchSha: sha, chosen: { ...choices.chosen, branch: null } };
  return { ...choices, historySha: choices.historySha === sha ? null : sha };
}

export const pickFile = (choices: ViewChoices, tab: ChangesTab, path: string): ViewChoices => ({ ...choices, chosen: { ...choices.chosen, [tab]: path } });

export const EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
export const PAGE_SIZE = 50;
export const CHANGE_SETS_KEPT = 12;
export const TEXT_BYTES_KEPT = 32 * 1024 * 1024;
// Working-tree reads: soon after a change, but no more often than this
// while the agent runs.
export const SETTLE_MS = 300;
export const BUSY_GAP_MS = 15_000;

export const unreadableNote = (reason: string): string => (reason === "binary" ? "Not UTF-8 text — no diff to show." : "File is too large to diff here.");

// A map that drops its oldest entries: beyond `count` entries, or while the
// summed sizes exceed `size` and more than one entry remains.
export class LimitedCache<V> {
  private entries = new Map<string, { value: V; size: number }>();
  private total = 0;
  constructor(
    private readonly count: number,
    private readonly size = Infinity,
    private readonly sizeOf: (v: V) => number = () => 0,
  ) {}
  get(key: string): V | undefined {
    return this.entries.get(key)?.value;
  }
  has(key: string): boolean {
    return this.entries.has(key);
  }
  set(key: string, value: V): void {
    this.remove(key);
    const size = this.sizeOf(value);
    this.entries.set(key, { value, size });
    this.total += size;
    for (const [k, e] of this.entries) {
      if (this.entries.size <= 1 || (this.entries.size <= this.count && this.total <= this.size)) break;
      this.entries.delete(k);
      this.total -= e.size;
    }
  }
  get length(): number {
    return this.entries.size;
  }
  get bytes(): number {
    return this.total;
  }
  clear(): void {
    this.entries.clear();
    this.total = 0;
  }
  private remove(key: string): void {
    const old = this.entries.get(key);
    if (!old) return;
    this.entries.delete(key);
    this.total -= old.size;
  }
}

export const versionsSize = (v: FileVersions): number => (v.oldText?.length ?? 0) + (v.newText?.length ?? 0) + 1;

// Shared by every view of the window.
export const changeSets = new LimitedCache<ChangeSet>(CHANGE_SETS_KEPT);
export const fileVersions = new LimitedCache<FileVersions>(Infinity, TEXT_BYTES_KEPT, versionsSize);

export const changeKey = (folder: string, baseline: string, head: string | null): string => `${folder}\n${baseline}\n${head ?? "live"}`;
export const versionsKey = (base: string, head: string, path: string): string => `${base}\n${head}\n${path}`;

// When the next working-tree read may start after a new revision.
export function refreshDelay(now: number, lastStart: number | null, busy: boolean): number {
  if (!busy || lastStart === null) return SETTLE_MS;
  return Math.max(SETTLE_MS, lastStart + BUSY_GAP_MS - now);
}

// A later page, without the commits already listed.
export function appendPage(list: Commit[], page: Commit[]): Commit[] {
  const known = new Set(list.map((c) => c.sha));
  return [...list, ...page.filter((c) => !known.has(c.sha))];
}

// A fresh first page replaces the list only when the list was empty or its
// newest commit changed, so loaded pages survive a quiet refresh.
export function refreshedList(list: Commit[], first: Commit[]): Commit[] {
  if (!list.length || list[0].sha !== first[0]?.sha) return first;
  return list;
}

export const nameOf = (path: string): string => path.split("/").pop() ?? path;
export const folderOf = (path: string): string => (path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "");

// A GitHub no-reply address carries the user's numeric id.
const NO_REPLY = /^(\d+)\+[^@\s]+@users\.noreply\.github\.com$/i;

export interface PictureHosts {
  githubAvatars: string;
  gravatar: string;
  authorPictures: boolean;
}

async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The address of an author's picture; the e-mail itself never appears in it.
// None unless the build names the picture hosts: the initial shows instead.
export async function pictureAddress(email: string, hosts: PictureHosts): Promise<string | null> {
  const address = email.trim().toLowerCase();
  if (!address || !hosts.authorPictures) return null;
  const github = NO_REPLY.exec(address);
  if (github) return `${hosts.githubAvatars}/u/${github[1]}?s=48`;
  return `${hosts.gravatar}/avatar/${await sha256Hex(address)}?s=48&d=404`;
}
