// The files view against the real headless server: "Add a tab", the tree and
// its keys, the search, a reply's file link with its line, closing tabs, and
// the open files coming back after a reload and a server restart.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { fakeClaudeEnv, shotsDir, startFakeSession } from "./list_seed";
import { seedFiles, type FilesSeed } from "./files_seed";
import { join } from "node:path";

let browser: Browser;
let seed: FilesSeed;
let server: Served;
// The first page's stored open files, for the pages that come after it.
let storedFiles: string | null = null;
const id = "0190f0b0-0000-7000-8000-00000000fa01";

beforeAll(async () => {
  browser = await openBrowser();
  seed = seedFiles();
  server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (seed) removeHome(seed.home);
});

// The file's lines in the highlighter's colours: a keyword and a comment
// differ in colour from each other.
async function highlighted(page: Page, path: string) {
  const view = page.locator(`.code-view[data-path$='${path}'][data-highlighted]`);
  await view.waitFor({ timeout: 60_000 });
  const colours = await view.locator(".code-line[data-line='1'] .code-text span").evaluateAll((spans) => spans.map((s) => (s as HTMLElement).style.color));
  expect(new Set(colours.filter(Boolean)).size).toBeGreaterThan(1);
}

async function open(dark = false): Promise<{ page: Page; errors: string[] }> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, colorScheme: dark ? "dark" : "light" });
  const page = await context.newPage();
  const { errors } = watchPage(page);
  await page.goto(server.address);
  await page.waitForSelector(".sb-row");
  return { page, errors };
}

async function openSession(page: Page) {
  await page.click(`.sb-row[data-session="${id}"]`);
  await page.waitForSelector(`.session-page[data-selected="${id}"]`);
}

const tab = (page: Page, key: string) => page.locator(`.tab[data-tab="${key}"]`);
const activeTab = (page: Page) => page.locator(".tab[aria-selected='true']").getAttribute("data-tab");
const shownPath = (page: Page) => page.locator(".code-view").getAttribute("data-path");

// Whether the marked line sits in the middle third of the code view.
async function lineCentred(page: Page, line: number): Promise<boolean> {
  return page.evaluate((n) => {
    const box = document.querySelector(".code-view")!.getBoundingClientRect();
    const row = document.querySelector(`.code-line[data-line="${n}"]`);
    if (!row || !row.hasAttribute("data-target")) return false;
    const r = row.getBoundingClientRect();
    const middle = r.top + r.height / 2 - box.top;
    return middle > box.height / 3 && middle < (2 * box.height) / 3;
  }, line);
}

describe("the files view", () => {
  it("opens from Add a tab, moves by keys, searches, follows a reply's link and closes to the left", async () => {
    const { page, errors } = await open();
    const sent = await startFakeSession(page, server.port, server.token, id, "say see src/a.ts:40 for it", seed.repo);
    expect(sent.ok).toBeTruthy();
    await page.waitForSelector(`.sb-row[data-session="${id}"]`);
    await openSession(page);
    await page.waitForSelector(".md-file:has-text('src/a.ts:40')", { timeout: 20_000 });

    await page.getByRole("button", { name: "Add a tab" }).click();
    await page.getByRole("menuitem", { name: "Files" }).click();
    expect(await activeTab(page)).toBe("files");
    // Diff is still there to add
    expect(await page.getByRole("button", { name: "Add a tab" }).count()).toBe(1);
    await page.waitForSelector(".files-pick:text-is('Pick a file to read it.')");
    // the search field has the focus; the tree shows folders first
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Search files");
    const rows = page.locator(".file-tree .file-row");
    await rows.first().waitFor();
    const names = await page.locator(".file-tree .file-row .file-name").allTextContents();
    expect(names.filter((n) => ["docs", "src", "tools"].includes(n))).toEqual(["docs", "src", "tools"]);
    expect(names.indexOf("tools")).toBeLessThan(names.indexOf("README.md"));
    expect(await page.locator(".file-row[data-path='src'] .file-icon").getAttribute("src")).toBe("/file-icons/folder-src.svg");

    // keys: Down to src, Right expands it, Right again moves into it, Left goes back to the parent
    await page.locator(".file-row[data-path='docs']").click();
    await page.locator(".file-row[data-path='docs']").click();
    // the click's focus first, then the key (the cursor row takes the focus a frame later)
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-path") === "docs");
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-path") === "src");
    await page.keyboard.press("ArrowRight");
    await page.waitForSelector(".file-row[data-path='src/a.ts']");
    expect(await page.locator(".file-row[data-path='src']").getAttribute("aria-expanded")).toBe("true");
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-path") === "src/a.ts");
    await page.keyboard.press("ArrowLeft");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-path") === "src");
    await page.keyboard.press("ArrowLeft");
    expect(await page.locator(".file-row[data-path='src']").getAttribute("aria-expanded")).toBe("false");
    expect(await page.locator(".file-row[data-path='src/a.ts']").count()).toBe(0);

    // the search finds main and opens it, clearing itself
    const search = page.getByLabel("Search files");
    await search.fill("main");
    await page.waitForSelector(".file-match:has-text('main.cpp')");
    await search.press("Enter");
    await page.waitForSelector(".code-view[data-path$='/src/main.cpp']");
    expect(await search.inputValue()).toBe("");
    expect(await activeTab(page)).toBe(`file:${seed.files["src/main.cpp"]}`);
    // the open file is revealed in the tree
    expect(await page.locator(".file-row[data-path='src/main.cpp']").getAttribute("aria-selected")).toBe("true");

    // the reply's link opens a.ts with line 40 centred and marked
    await tab(page, "chat").click();
    await page.locator(".md-file:has-text('src/a.ts:40')").click();
    await page.waitForSelector(".code-view[data-path$='/src/a.ts']");
    await page.waitForFunction(() => document.querySelector(".code-line[data-line='40']")?.hasAttribute("data-target"));
    await expect.poll(() => lineCentred(page, 40)).toBe(true);
    // scrolled away, the same link moves there once more
    await page.locator(".code-view").evaluate((el) => (el.scrollTop = 0));
    await tab(page, "chat").click();
    await page.locator(".md-file:has-text('src/a.ts:40')").click();
    await expect.poll(() => lineCentred(page, 40)).toBe(true);

    // a third file; closing the active one of three opens its left neighbour
    await search.fill("run.py");
    await page.waitForSelector(".file-match:has-text('run.py')");
    await search.press("Enter");
    await page.waitForSelector(".code-view[data-path$='/tools/run.py']");
    const fileTabs = () => page.locator(".tab[data-tab^='file:']").evaluateAll((els) => els.map((e) => e.getAttribute("data-tab")));
    expect(await fileTabs()).toEqual(["src/main.cpp", "src/a.ts", "tools/run.py"].map((p) => `file:${seed.files[p]}`));
    await tab(page, `file:${seed.files["src/a.ts"]}`).click();
    await tab(page, `file:${seed.files["src/a.ts"]}`).getByRole("button", { name: "Close a.ts" }).click();
    expect(await activeTab(page)).toBe(`file:${seed.files["src/main.cpp"]}`);
    expect(await shownPath(page)).toBe(seed.files["src/main.cpp"]);
    // the closed tab comes back where it was
    await page.keyboard.press("Control+Shift+T");
    expect(await fileTabs()).toEqual(["src/main.cpp", "src/a.ts", "tools/run.py"].map((p) => `file:${seed.files[p]}`));
    await page.waitForSelector(".code-view[data-path$='/src/a.ts']");

    // the 5 MB file shows the too-large text at once; a picture on its checkerboard
    await search.fill("big5");
    await page.waitForSelector(".file-match:has-text('big5.txt')");
    await search.press("Enter");
    await page.waitForSelector(".files-error:text-is('File is too large to open here.')");
    await search.fill("pic.png");
    await page.waitForSelector(".file-match:has-text('pic.png')");
    await search.press("Enter");
    await page.waitForSelector(".files-image img[src^='data:image/png']");
    // an .html file is text, never markup
    await search.fill("page.html");
    await page.waitForSelector(".file-match:has-text('page.html')");
    await search.press("Enter");
    await page.waitForSelector(".code-view[data-path$='/page.html']");
    expect(await page.locator(".code-view").textContent()).toContain("<script>window.__pwned = 9</script>");
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();

    // the 4 MiB file scrolls to its end in the virtualised view
    await search.fill("big4");
    await page.waitForSelector(".file-match:has-text('big4.txt')");
    await search.press("Enter");
    await page.waitForSelector(".code-view[data-path$='/big4.txt'] .code-line");
    expect(await page.locator(".code-view .code-line").count()).toBeLessThan(500);
    await page.locator(".code-view").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForSelector(".code-line[data-line='100000']");

    // the last active file is a.ts before the reload
    await tab(page, `file:${seed.files["src/a.ts"]}`).click();
    await highlighted(page, "/src/a.ts");
    await page.screenshot({ path: join(shotsDir(), "files-light.png") });
    storedFiles = await page.evaluate(() => localStorage.getItem("ulo.openFiles"));
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it("brings the files back after a reload and a server restart, with the last active one selected", async () => {
    const check = async (page: Page) => {
      await openSession(page);
      await tab(page, "files").click();
      await page.waitForSelector(".code-view");
      expect(await shownPath(page)).toBe(seed.files["src/a.ts"]);
      const keys = await page.locator(".tab[data-tab^='file:']").evaluateAll((els) => els.map((e) => e.getAttribute("data-tab")));
      expect(keys).toContain(`file:${seed.files["src/main.cpp"]}`);
      expect(keys).toContain(`file:${seed.files["tools/run.py"]}`);
    };
    const stored = storedFiles;
    const reopen = async () => {
      const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
      await context.addInitScript((s) => {
        if (localStorage.getItem("ulo.openFiles") === null) localStorage.setItem("ulo.openFiles", s ?? "{}");
      }, stored);
      const page = await context.newPage();
      const { errors } = watchPage(page);
      await page.goto(server.address);
      await page.waitForSelector(".sb-row");
      return { page, errors };
    };
    expect(stored).toContain(seed.files["src/a.ts"]);
    const again = await reopen();
    await check(again.page);
    await again.page.reload();
    await again.page.waitForSelector(".sb-row");
    await check(again.page);
    await again.page.context().close();

    await server.stop();
    server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    const restarted = await reopen();
    await check(restarted.page);
    await restarted.page.screenshot({ path: join(shotsDir(), "files-restored.png") });
    expect(restarted.errors).toEqual([]);
    await restarted.page.context().close();
  });

  it("draws dark as well", async () => {
    const { page } = await open(true);
    await openSession(page);
    await page.getByRole("button", { name: "Add a tab" }).click();
    await page.getByRole("menuitem", { name: "Files" }).click();
    await page.getByLabel("Search files").fill("a.ts");
    await page.waitForSelector(".file-match:has-text('a.ts')");
    await page.getByLabel("Search files").press("Enter");
    await highlighted(page, "/src/a.ts");
    await page.screenshot({ path: join(shotsDir(), "files-dark.png") });
    await page.context().close();
  });
});
