// GitHub repositories as the Attach project dialog lists them.
import { BridgeError } from "../bridge/errors";
import type { Project } from "../store/types";

export interface RepoEntry {
  slug: string;
  description?: string | null;
  // A checkout already on that machine.
  path?: string | null;
}

export type RepoError = { kind: "no_cli" } | { kind: "not_authenticated" } | { kind: "other"; detail: string };

// The command's error record; anything else is "other" with its text.
export function classifyRepoError(error: unknown): RepoError {
  const value = error instanceof BridgeError ? error.value : error;
  if (value && typeof value === "object") {
    const kind = (value as { kind?: unknown }).kind;
    if (kind === "no_cli" || kind === "not_authenticated") return { kind };
    const detail = (value as { detail?: unknown }).detail;
    if (kind === "other" && typeof detail === "string") return { kind: "other", detail };
  }
  if (typeof value === "string") {
    try {
      const parsed: unknown = JSON.parse(value);
      if (parsed && typeof parsed === "object") return classifyRepoError(parsed);
    } catch {
      // plain text
    }
    return { kind: "other", detail: value };
  }
  return { kind: "other", detail: error instanceof Error ? error.message : JSON.stringify(value) };
}

export function repoMatches(repo: RepoEntry, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return repo.slug.toLowerCase().includes(q) || (repo.description ?? "").toLowerCase().includes(q);
}

const bare = (p: string) => p.replace(/\/+$/, "");

export function repoState(repo: RepoEntry, projects: readonly Project[]): "attached" | "cloned" | "none" {
  if (!repo.path) return "none";
  return projects.some((p) => bare(p.path) === bare(repo.path!)) ? "attached" : "cloned";
}
