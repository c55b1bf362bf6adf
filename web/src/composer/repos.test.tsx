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
    [{ kind: "no_cli" }, "local", "Nolm lists your repositories through GitHub's CLI, which is not on this machine.", "sudo apt install gh"],
    [{ kind: "not_authenticated" }, "local", "GitHub's CLI on this machine is not logged in.", "gh auth login"],
    [{ kind: "no_cli" }, "box", "Nolm lists your repositories through GitHub's CLI, which is not on this machine. Run this there:", "nolm setup"],
    [{ kind: "not_authenticated" }, "box", "GitHub's CLI on this machine is not logged in. Run this there:", "gh auth login"],
  ] as const)("%j on %s is the pull-request views' block", (error, server, lead, command) => {
    const html = renderToStaticMarkup(<GithubSetup error={error} machine="this machine" server={server} onRefresh={() => {}} />);
    expect(html).toContain('class="pr-missing"');
    // its lead alone: no second line on the sign-in state or the branch
    expect(html.match(/<p>/g)).toHaveLength(1);
    expect(html).toContain(`<p>${lead.replace(/'/g, "&#x27;")}</p>`);
    expect(html).toContain(`<code>${command}</code>`);
    expect(html).toContain(">Recheck</button>");
  });
});
