// Attach project against the real headless server: a typed folder, and a
// repository of the fake gh cloned with its progress lines under its row.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { newHome, openBrowser, removeHome, repoRoot, startServer, watchPage, type Served } from "./harness";
import { git, shotsDir } from "./list_seed";

let browser: Browser;
let scratch: string;
let server: Served;

beforeAll(async () => {
  browser = await openBrowser();
  scratch = newHome();
  // a folder to attach, and the bare origin the fake gh clones from
  const folder = join(scratch, "work", "mine");
  mkdirSync(folder, { recursive: true });
  git(folder, "init", "-q", "-b", "main");
  writeFileSync(join(folder, "a.txt"), "a\n");
  git(folder, "add", ".");
  git(folder, "commit", "-q", "-m", "first");
  const origins = join(scratch, "origins");
  mkdirSync(join(origins, "octo"), { recursive: true });
  git(origins, "clone", "-q", "--bare", folder, join(origins, "octo", "tool.git"));
  writeFileSync(
    join(scratch, "repos.jsonl"),
    [
      { slug: "octo/tool", description: "A small tool" },
      { slug: "octo/site", description: "The web site" },
    ]
      .map((r) => JSON.stringify(r))
      .join("\n") + "\n",
  );
  const data = join(scratch, "data");
  mkdirSync(data, { mode: 0o700 });
  server = await startServer({
    home: data,
    env: {
      HOME: scratch,
      PATH: `${join(repoRoot, "tests/peers/fake_gh")}:${process.env.PATH ?? ""}`,
      FAKE_GH_REPOS: join(scratch, "repos.jsonl"),
      FAKE_GH_ORIGINS: origins,
    },
  });
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (scratch) removeHome(scratch);
});

async function openDialog(page: Page) {
  await page.click(".cmp-project button");
  await page.click('.cmp-menu-popover .cmp-item:has-text("Attach project…")');
  const dialog = page.locator('[role="dialog"][aria-label="Attach project"]');
  await dialog.waitFor();
  return dialog;
}

describe("attach project", () => {
  it("attaches a typed folder, and clones a repository with its progress", async () => {
    const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
    const { errors } = watchPage(page);
    await page.goto(server.address);
    await page.waitForSelector(".frame[data-connection=open]");

    let dialog = await openDialog(page);
    // the repositories, searchable; the search has the focus
    await dialog.locator(".cmp-repo[data-slug='octo/tool']").waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Search repositories");
    await dialog.getByLabel("Search repositories").fill("web SITE");
    expect(await dialog.locator(".cmp-repo .cmp-repo-slug").allTextContents()).toEqual(["octo/site"]);
    await dialog.getByLabel("Search repositories").fill("nothing like it");
    await dialog.locator("text=No repository matches.").waitFor();
    await dialog.getByLabel("Search repositories").fill("");
    // a browser offers no folder picker
    expect(await dialog.getByRole("button", { name: "Select folder" }).count()).toBe(0);

    // Enter path attaches a folder
    await dialog.getByRole("button", { name: "Enter path" }).click();
    await dialog.getByLabel("Folder on this machine").fill(join(scratch, "work", "mine"));
    await dialog.getByRole("button", { name: "Attach", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await page.textContent(".cmp-project button")).toBe("mine");

    // a repository clones into ~/nolm, its progress under the row
    dialog = await openDialog(page);
    const row = dialog.locator(".cmp-repo[data-slug='octo/tool']");
    await row.click();
    expect(await row.getAttribute("aria-selected")).toBe("true");
    // Every text the row's note shows, seen by the page itself: a clone can
    // end sooner than any poll from here would look.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __notes: string[] }).__notes = seen;
      const look = () => {
        const t = document.querySelector(".cmp-repo[data-slug='octo/tool'] .cmp-repo-note")?.textContent;
        if (t) seen.push(t);
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await dialog.getByRole("button", { name: "Attach", exact: true }).click();
    await dialog.waitFor({ state: "detached", timeout: 30_000 });
    const notes = await page.evaluate(() => (window as unknown as { __notes: string[] }).__notes);
    expect(notes.some((n) => n === "Cloning…" || /Cloning into|Receiving|done/.test(n))).toBe(true);
    expect(await page.textContent(".cmp-project button")).toBe("tool");

    // once more: the clone is a project now
    dialog = await openDialog(page);
    await dialog.locator(".cmp-repo[data-slug='octo/tool'] .cmp-repo-state:text-is('Attached')").waitFor();
    expect(await dialog.locator(".cmp-repo[data-slug='octo/tool']").isDisabled()).toBe(true);
    await page.screenshot({ path: join(shotsDir(), "attach-repos.png") });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(errors).toEqual([]);
    await page.close();
  });
});
