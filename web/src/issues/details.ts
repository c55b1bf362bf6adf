// The details of linked issues, read with `get_issue` at most once a minute
// per identifier, and a session's linked issues as its index item holds them.
import { call } from "../bridge";
import { DETAIL_FRESH_MS, issueCaches } from "./cache";
import type { IssueDetail } from "./logic";

export interface LinkedIssue {
  identifier: string;
  id?: string | null;
  title?: string;
  url?: string;
  tracker?: string;
}

export function linkedIssuesOf(item: { issues?: unknown[] } | undefined): LinkedIssue[] {
  const out: LinkedIssue[] = [];
  for (const i of item?.issues ?? []) {
    if (i && typeof i === "object" && typeof (i as LinkedIssue).identifier === "string") out.push(i as LinkedIssue);
  }
  return out;
}

// Details older than a minute are read again, one call per identifier.
export const reading = new Map<string, Promise<void>>();
export function readDetail(issue: LinkedIssue, force = false): Promise<void> {
  const hit = issueCaches.details.get(issue.identifier);
  if (!force && hit && Date.now() - hit.at < DETAIL_FRESH_MS) return Promise.resolve();
  const running = reading.get(issue.identifier);
  if (running) return running;
  const gen = issueCaches.generation;
  const run = call<IssueDetail>("get_issue", { identifier: issue.identifier, id: issue.id && issue.id !== issue.identifier ? issue.id : null })
    .then((detail) => {
      if (gen === issueCaches.generation) issueCaches.details.set(issue.identifier, { detail, at: Date.now() });
      issueCaches.changed();
    })
    .finally(() => reading.delete(issue.identifier));
  reading.set(issue.identifier, run);
  return run;
}

// Attached files of Linear issues: a Markdown image or link whose host is
// Linear's upload host.
export function uploadLinks(text: string, host: string): { rest: string; files: { url: string; name: string; image: boolean }[] } {
  const files: { url: string; name: string; image: boolean }[] = [];
  const rest = text.replace(/(!?)\[([^\]]*)\]\((https:\/\/[^)\s]+)\)/g, (m, bang: string, name: string, url: string) => {
    try {
      if (new URL(url).hostname !== host) return m;
    } catch {
      return m;
    }
    files.push({ url, name: name || (bang ? "Image" : "File"), image: !!bang });
    return "";
  });
  return { rest, files };
}
