import { describe, expect, it } from "vitest";
import { LOCAL, qualify } from "../bridge/paths";
import type { Project, SessionIndexItem } from "../store/types";
import { checkoutFor, nextCheckout, otherTasks, remoteKey, repositories, repositoryOf } from "./checkouts";

const project = (path: string, remote?: string): Project => ({ path, name: path.split("/").pop() ?? path, remote });
const here = project("/w/app", "git@github.com:Owner/App.git");
const bee = project(qualify("/home/u/app", "bee"), "https://github.com/owner/app");
const cat = project(qualify("/srv/app", "cat"), "ssh://git@github.com/owner/app.git/");
const clone = project("/w/app-2", "https://github.com/owner/app.git");
const lone = project("/w/notes");

describe("checkouts of one repository", () => {
  it("reads the common remote forms as one repository", () => {
    const cases: [string | null | undefined, string | null][] = [
      ["git@github.com:Owner/App.git", "github.com/owner/app"],
      ["https://github.com/owner/app", "github.com/owner/app"],
      ["https://token@github.com/owner/app/", "github.com/owner/app"],
      ["ssh://git@github.com/owner/app.git/", "github.com/owner/app"],
      ["ssh://git@host.example:2222/team/app.git", "host.example:2222/team/app"],
      ["", null],
      [null, null],
      [undefined, null],
    ];
    for (const [remote, key] of cases) expect(remoteKey(remote), String(remote)).toBe(key);
  });

  it("lists a repository once across machines, keeping a second clone on one machine and remoteless folders apart", () => {
    const repos = repositories([here, bee, lone, clone, cat]);
    expect(repos.map((r) => r.checkouts.map((c) => c.path))).toEqual([[here.path, bee.path, cat.path], [lone.path], [clone.path]]);
    expect(new Set(repos.map((r) => r.key)).size).toBe(3);
    expect(repositoryOf(cat.path, repos)).toBe(repos[0]);
    expect(repositoryOf("/nowhere", repos)).toBeNull();
    expect(repositoryOf(null, repos)).toBeNull();
  });

  it("opens the checkout on the machine in use, else this machine, else one that is reachable", () => {
    const [repo] = repositories([bee, here, cat]);
    const all = () => true;
    expect(checkoutFor(repo, "cat", all)).toBe(cat);
    expect(checkoutFor(repo, "elsewhere", all)).toBe(here);
    expect(checkoutFor(repo, "cat", (s) => s !== "cat")).toBe(here);
    expect(checkoutFor(repo, null, (s) => s === "cat")).toBe(cat);
    // Nothing reachable: the first, which the picker shows disabled.
    expect(checkoutFor(repo, null, () => false)).toBe(bee);
  });

  it("steps to the next reachable machine and wraps around", () => {
    const [repo] = repositories([here, bee, cat]);
    expect(nextCheckout(repo, here.path, () => true)).toBe(bee);
    expect(nextCheckout(repo, cat.path, () => true)).toBe(here);
    expect(nextCheckout(repo, here.path, (s) => s !== "bee")).toBe(cat);
    expect(nextCheckout(repo, here.path, (s) => s === LOCAL)).toBeNull();
  });
});

describe("the repository's other tasks", () => {
  const item = (sessionId: string, projectPath: string, extra: Partial<SessionIndexItem> = {}) =>
    ({ sessionId, projectPath, title: sessionId, ...extra }) as SessionIndexItem;
  const items = [
    item("mine", here.path),
    item("local", here.path),
    item("onBee", bee.path),
    item("onCat", cat.path),
    item("hid", here.path, { hidden: true }),
    item("notes", lone.path),
  ];
  const machine: Record<string, string> = { onBee: "bee", onCat: "cat" };
  const paths = [here.path, bee.path, cat.path];
  const ids = (target: string, reaches: string[]) =>
    otherTasks(items, { sessionId: "mine", paths, target, serverOf: (id) => machine[id] ?? LOCAL, reaches: (id) => reaches.includes(id) }).map(
      (i) => i.sessionId,
    );

  it("offers every checkout's tasks from this machine, and from another machine its own and those it reaches", () => {
    expect(ids(LOCAL, [])).toEqual(["local", "onBee", "onCat"]);
    expect(ids("bee", [])).toEqual(["onBee"]);
    expect(ids("bee", ["local", "onCat"])).toEqual(["local", "onBee", "onCat"]);
    expect(ids("cat", ["onBee"])).toEqual(["onBee", "onCat"]);
  });
});
