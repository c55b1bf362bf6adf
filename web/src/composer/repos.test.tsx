import { renderToStaticMarkup } from "react-dom/server";
import { GithubSetup } from "./AttachProject";
import { describe, expect, it } from "vitest";
import { BridgeError } from "../bridge/errors";
import { classifyRepoError, repoMatches, repoState } from "./repos";

describe("repositories of the Attach project dialog", () => {
  it.each([
    [new BridgeError({ kind: "no_cli" }), { kind: "no_cli" }],
    [new BridgeError({ kind: "not_authenticated" }), { kind: "not_authenticated" }],
    [new BridgeError({ kind: "other", detail: "HTTP 502" }), { kind: "other", detail: "HTTP 502" }],
    [new BridgeError('{"kind":"no_cli"}'), { kind: "no_cli" }],
    // not such a record: its text
    [new BridgeError("socket closed"), { kind: "other", detail: "socket closed" }],
    [new Error("boom"), { kind: "other", detail: "boom" }],
    [new BridgeError({ kind: "no_remote" }), { kind: "other", detail: '{"kind":"no_remote"}' }],
  ])("%s", (error, want) => {
    expect(classifyRepoError(error)).toEqual(want);
  });

  it("searches slugs and descriptions, trimmed and in any case", () => {
    const r = { slug: "octo/App", description: "The Login page" };
    for (const q of ["", "  app ", "OCTO/", "login"]) expect(repoMatches(r, q)).toBe(true);
    expect(repoMatches(r, "zzz")).toBe(false);
    expect(repoMatches({ slug: "a/b", description: null }, "x")).toBe(false);
  });

  it("reads Attached for a project's checkout, Cloned for another checkout", () => {
    const projects = [{ path: "/h/nolm/app", name: "app" }];
    expect(repoState({ slug: "o/app", path: "/h/nolm/app/" }, projects)).toBe("attached");
    expect(repoState({ slug: "o/lib", path: "/h/nolm/lib" }, projects)).toBe("cloned");
    expect(repoState({ slug: "o/new" }, projects)).toBe("none");
  });
});

describe("the GitHub setup panel of the dialog", () => {
  it.each([
    [{ kind: "no_cli" }, false, "Nolm lists your repositories through GitHub's CLI, which is not on this machine."],
    [{ kind: "not_authenticated" }, false, "GitHub's CLI on this machine is not logged in."],
    [{ kind: "no_cli" }, true, "Nolm lists your repositories through GitHub's CLI, which is not on this machine. Run this there:"],
  ] as const)("%j (remote %s)", (error, remote, lead) => {
    const html = renderToStaticMarkup(<GithubSetup error={error} machine="this machine" remote={remote} onRefresh={() => {}} />);
    expect(html).toContain(`<p>${lead.replace(/'/g, "&#x27;")}</p>`);
    expect(html).toContain(">Refresh</button>");
  });
});
