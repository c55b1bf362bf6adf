import { describe, expect, it } from "vitest";
import { optimisticRemote } from "../settings/servers/RemoteAccess";
import { approvalAddress, cacheWithLink, gatherOrgs, orgSections, orgSite, readOrgCache, type LinkState } from "./orgs";

const acme = { id: "o-acme", name: "Acme" };
const zeta = { id: "o-zeta", name: "Zeta" };
const beta = { id: "o-beta", name: "Beta" };

describe("organisations", () => {
  const links: Record<string, LinkState> = {
    local: { linked: true, org: zeta, site: "https://org.example/" },
    a: { linked: true, org: acme },
    b: { linked: false },
  };
  // "c" is not read yet: its cached organisation stands.
  const cache = { c: beta, b: acme };

  it("puts this machine's organisation first, then sorts by name, once each", () => {
    expect(gatherOrgs(["local", "a", "b", "c"], links, cache).map((o) => o.id)).toEqual(["o-zeta", "o-acme", "o-beta"]);
  });

  it("groups rows by organisation and leaves empty sections out", () => {
    const orgs = gatherOrgs(["local", "a", "b", "c", "d"], links, cache);
    const sections = orgSections(["local", "a", "b", "c", "d"], (id) => id, orgs, links, cache);
    expect(sections.map((s) => [s.org?.name ?? "none", s.rows])).toEqual([
      ["Zeta", ["local"]],
      ["Acme", ["a"]],
      ["Beta", ["c"]],
      // A read link overrides the cache: "b" is unlinked now.
      ["none", ["b", "d"]],
    ]);
    expect(orgSections(["a"], (id) => id, [acme, zeta], links, {}).map((s) => s.org?.id)).toEqual(["o-acme"]);
  });

  it("writes the cache only when a read organisation differs", () => {
    const c = { a: acme };
    expect(cacheWithLink(c, "a", { linked: true, org: acme })).toBe(c);
    expect(cacheWithLink(c, "a", { linked: false })).toEqual({ a: null });
    expect(cacheWithLink(c, "n", { linked: false })).toEqual({ a: acme, n: null });
    expect(cacheWithLink(c, "a", { linked: true, org: { id: "o-acme", name: "Acme Inc" } })).toEqual({ a: { id: "o-acme", name: "Acme Inc" } });
  });

  it("reads an unreadable cache as empty", () => {
    expect(readOrgCache("nope")).toEqual({});
    expect(readOrgCache([1])).toEqual({});
    expect(readOrgCache({ a: { id: 3 }, b: null, c: { id: "x" } })).toEqual({ a: null, b: null, c: { id: "x", name: "x" } });
  });

  it("links to a linked machine's site, else the product's, and names the organisation", () => {
    expect(orgSite(links, "https://nolm.dev")).toBe("https://org.example");
    expect(orgSite({ b: { linked: false } }, "https://nolm.dev")).toBe("https://nolm.dev");
    expect(approvalAddress("https://org.example/link?code=1", { id: "o a&b", name: "x" })).toBe("https://org.example/link?code=1&org=o%20a%26b");
    expect(approvalAddress("https://org.example/link?code=1", null)).toBe("https://org.example/link?code=1");
  });
});

describe("remote access change shown before the answer", () => {
  const on = { on: true, tailscale: false, address: "wss://relay.x/m/1", error: "old", need: { kind: "https" as const } };
  it.each([
    ["turning off drops the address", on, false, undefined, { on: false, tailscale: false, address: null }],
    ["same mode staying on keeps it", on, true, false, { on: true, tailscale: false, address: "wss://relay.x/m/1" }],
    ["another mode drops it", on, true, true, { on: true, tailscale: true, address: null }],
    ["turning on from off has none", { on: false, tailscale: true, address: "a" }, true, true, { on: true, tailscale: true, address: null }],
  ])("%s", (_n, old, next, tailscale, want) => {
    expect(optimisticRemote(old, next, tailscale)).toEqual({ ...want, error: null, need: null });
  });
});
