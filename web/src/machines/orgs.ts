// Organisations of the Servers tab: each machine's link, the organisations
// gathered from the links and the cached ones, and the sections they make.
import { LOCAL } from "../bridge/paths";

export interface Org {
  id: string;
  name: string;
}

export interface LinkState {
  linked: boolean;
  org?: Org | null;
  site?: string | null;
  pending?: boolean;
  code?: string | null;
  error?: string | null;
}

export type OrgCache = Record<string, Org | null>;

export function readOrg(value: unknown): Org | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "string") return null;
  return { id: v.id, name: typeof v.name === "string" ? v.name : v.id };
}

// The cache as stored; anything unreadable reads as empty.
export function readOrgCache(value: unknown): OrgCache {
  if (!value || typeof value !== "object" || Array.isArray(value)) return {};
  const out: OrgCache = {};
  for (const [id, org] of Object.entries(value as Record<string, unknown>)) out[id] = org === null ? null : readOrg(org);
  return out;
}

// A machine's organisation: its read link, else the cached one.
export function orgOf(machine: string, links: Record<string, LinkState | undefined>, cache: OrgCache): Org | null {
  const link = links[machine];
  if (link) return link.linked ? (link.org ?? null) : null;
  return cache[machine] ?? null;
}

// The cache with a read link put in; the same object when nothing changed.
export function cacheWithLink(cache: OrgCache, machine: string, link: LinkState): OrgCache {
  const org = link.linked ? (link.org ?? null) : null;
  const old = cache[machine];
  if (old !== undefined && (old?.id ?? null) === (org?.id ?? null) && (old?.name ?? null) === (org?.name ?? null)) return cache;
  return { ...cache, [machine]: org };
}

export function gatherOrgs(machines: readonly string[], links: Record<string, LinkState | undefined>, cache: OrgCache): Org[] {
  const byId = new Map<string, Org>();
  for (const m of machines) {
    const org = orgOf(m, links, cache);
    if (org && !byId.has(org.id)) byId.set(org.id, org);
  }
  const mine = orgOf(LOCAL, links, cache)?.id ?? null;
  return [...byId.values()].sort((a, b) => {
    if (a.id === mine) return -1;
    if (b.id === mine) return 1;
    return a.name.localeCompare(b.name);
  });
}

export interface OrgSection<T> {
  org: Org | null;
  rows: T[];
}

// One section per organisation in order, then the rest; empty ones left out.
export function orgSections<T>(
  rows: readonly T[],
  machineOf: (row: T) => string,
  orgs: readonly Org[],
  links: Record<string, LinkState | undefined>,
  cache: OrgCache,
): OrgSection<T>[] {
  const sections: OrgSection<T>[] = orgs.map((org) => ({ org, rows: [] }));
  const none: OrgSection<T> = { org: null, rows: [] };
  for (const row of rows) {
    const id = orgOf(machineOf(row), links, cache)?.id;
    const section = sections.find((s) => s.org?.id === id);
    (section ?? none).rows.push(row);
  }
  return [...sections, none].filter((s) => s.rows.length > 0);
}

// The organisation site of any linked machine, else the product website.
export function orgSite(links: Record<string, LinkState | undefined>, fallback: string): string {
  for (const link of Object.values(links)) if (link?.linked && link.site) return link.site.replace(/\/+$/, "");
  return fallback;
}

export function approvalAddress(url: string, org: Org | null): string {
  return org ? `${url}&org=${encodeURIComponent(org.id)}` : url;
}
