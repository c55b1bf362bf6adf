import { describe, expect, it } from "vitest";
import { checkoutChoices, cloneFolder } from "./checkouts";
import type { Project } from "../store/types";

describe("checkouts offered for a repository", () => {
  const projects: Project[] = [
    { path: "/w/app", name: "app", remote: "ghe.test/acme/app" },
    { path: "/w/app-2", name: "app-2", remote: "ghe.test/acme/app" },
    { path: "/w/else", name: "else", remote: "ghe.test/acme/else" },
    { path: "nolm://box/w/app", name: "app", remote: "ghe.test/acme/app" },
  ];
  const kinds = (r: ReturnType<typeof checkoutChoices>) => r.choices.map((c) => `${c.kind}:${c.machine}:${c.path}`);

  it("every project of the repository on machines that answer, a clone where there is none", () => {
    const r = checkoutChoices("acme/app", projects, ["box2"], "/w/app-2");
    expect(kinds(r)).toEqual(["project:local:/w/app", "project:local:/w/app-2", "clone:box2:~/nolm/app"]);
    expect(r.initial?.path).toBe("/w/app-2");
  });

  it("starts on a project of the repository, else a clone for a repository key, else attaching the key", () => {
    expect(checkoutChoices("acme/app", projects, [], "github:acme/app").initial?.path).toBe("/w/app");
    const clone = checkoutChoices("acme/web", projects, [], "github:acme/web");
    expect(clone.initial).toMatchObject({ kind: "clone", path: "~/nolm/web", machine: "local" });
    const attach = checkoutChoices("acme/web", projects, [], "/old/web");
    expect(attach.initial).toMatchObject({ kind: "attach", path: "/old/web" });
    expect(cloneFolder("acme/web")).toBe("~/nolm/web");
  });
});
