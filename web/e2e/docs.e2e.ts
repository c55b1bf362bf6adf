// Documents against the real headless server: a Markdown file read and
// edited in the files view, saved, refused once the agent rewrote it, then
// overwritten or discarded; the Unsaved dot and the close question; the
// docs panel; large and front-matter files; table copy.
import { readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { fakeClaudeEnv, fakeSessionMessage, startFakeSession, until, wsCall } from "./list_seed";
import { seedFiles, type FilesSeed } from "./files_seed";

let browser: Browser;
let seed: FilesSeed;
let server: Served;
const id = "0190f0b0-0000-7000-8000-00000000fd01";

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

async function open(): Promise<{ page: Page; errors: string[] }> {
  const context = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: `http://127.0.0.1:${server.port}` });
  const page = await context.newPage();
  const { errors } = watchPage(page);
  await page.goto(server.address);
  await page.waitForSelector(".sb-row");
  return { page, errors };
}

async function openFile(page: Page, name: string) {
  const search = page.getByLabel("Search files");
  await search.fill(name);
  await page.waitForSelector(`.file-match:has-text('${name}')`);
  await search.press("Enter");
}

// The file route serves attachments only: a document's pictures come
// through read_file after its 404.
// mermaid lays a diagram out in the page before it becomes an image; the
// policy refuses that draft's styles (the image keeps its own) and, for the
// hostile diagram, the handler in its label (that no script ran is checked).
const REFUSED_DRAFT =
  /^(Applying inline style violates the following Content Security Policy directive 'style-src 'self''|Executing inline event handler violates the following Content Security Policy directive 'script-src 'self' )/;
const pageErrors = (errors: string[]) =>
  errors.filter((e) => !e.startsWith("Failed to load resource: the server responded with a status of 404") && !REFUSED_DRAFT.test(e));

const disk = (rel: string) => readFileSync(seed.files[rel], "utf8");

// The fake agent runs a shell command as its own child; the file view stays
// in front, so the change is read from the disk.
async function agentRuns(page: Page, command: string, rel: string, text: string) {
  const sent = await wsCall(page, server.port, server.token, "send_msg", fakeSessionMessage(id, `run ${command}`, seed.repo, false));
  expect(sent.ok).toBeTruthy();
  await until(() => disk(rel) === text, "the agent's rewrite");
}

describe("documents", () => {
  it("reads, edits and saves a Markdown file, and refuses a save over the agent's rewrite", async () => {
    const { page, errors } = await open();
    const sent = await startFakeSession(page, server.port, server.token, id, "say ready", seed.repo);
    expect(sent.ok).toBeTruthy();
    await page.click(`.sb-row[data-session="${id}"]`);
    await page.waitForSelector(".tl-text:has-text('ready')", { timeout: 20_000 });
    await page.getByRole("button", { name: "Add a tab" }).click();
    await page.getByRole("menuitem", { name: "Files" }).click();
    await openFile(page, "notes.md");
    const view = page.locator(".doc-view");
    await view.locator(".md table").waitFor();
    expect(await view.getByRole("radio", { name: "Read" }).getAttribute("aria-checked")).toBe("true");

    // table copy as Markdown, CSV and TSV, read back from the clipboard
    await view.getByRole("button", { name: "Copy table", exact: true }).click();
    await view.locator(".md-table-copy:text-is('✓')").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("| name | note |\n| --- | --- |\n| alpha | one, two |\n| beta | plain |");
    for (const [format, want] of [
      ["CSV", 'name,note\nalpha,"one, two"\nbeta,plain'],
      ["TSV", "name\tnote\nalpha\tone, two\nbeta\tplain"],
    ]) {
      await view.getByRole("button", { name: "Copy table as" }).click();
      await view.getByRole("menuitem", { name: format }).click();
      await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe(want);
    }

    // a selection in the view copies as its text and its HTML
    await view.locator(".md h1").evaluate((h) => {
      const range = document.createRange();
      range.selectNodeContents(h);
      const sel = document.getSelection()!;
      sel.removeAllRanges();
      sel.addRange(range);
    });
    await page.evaluate(() => document.execCommand("copy"));
    await expect
      .poll(() =>
        page.evaluate(async () => {
          const [item] = await navigator.clipboard.read();
          const html = item.types.includes("text/html") ? await (await item.getType("text/html")).text() : "";
          return [await (await item.getType("text/plain")).text(), html.includes("Notes")];
        }),
      )
      .toEqual(["Notes", true]);

    // a code block in the highlighter's colours, with its copy button
    const code = view.locator(".md-pre:has(pre[data-lang='ts'])");
    await code.locator("pre[data-highlighted]").waitFor({ timeout: 60_000 });
    const colours = await code.locator("pre span").evaluateAll((spans) => spans.map((s) => (s as HTMLElement).style.color));
    expect(new Set(colours.filter(Boolean)).size).toBeGreaterThan(1);
    await code.hover();
    await code.getByRole("button", { name: "Copy code" }).click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe("const a: number = 1; // one");

    // the mermaid block as an image of its SVG, the formula as MathML
    const diagram = view.locator("img.md-diagram");
    await diagram.waitFor({ timeout: 30_000 });
    expect(await diagram.getAttribute("src")).toMatch(/^blob:/);
    await expect.poll(() => diagram.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0)).toBe(true);
    await view.locator(".md-math-block math mi:text-is('e')").waitFor();
    expect(await view.locator(".md-note").count()).toBe(0);

    // Edit, Save: the file on disk changes
    await view.getByRole("radio", { name: "Edit" }).click();
    const editor = view.getByLabel("Document text");
    await editor.fill("# Notes\n\nmine\n");
    await view.getByRole("img", { name: "Unsaved" }).waitFor();
    // the save keys save only when pressed in the editor
    const saving = (target: string) =>
      page.evaluate(async (selector) => {
        const at = document.querySelector(selector)!;
        at.dispatchEvent(new KeyboardEvent("keydown", { key: "s", code: "KeyS", ctrlKey: true, bubbles: true, cancelable: true }));
        await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
        return (document.querySelector(".doc-view .doc-save") as HTMLButtonElement | null)?.disabled ?? null;
      }, target);
    expect(await saving(".doc-view .doc-name")).toBe(false);
    expect(disk("docs/notes.md")).not.toBe("# Notes\n\nmine\n");
    await editor.focus();
    await page.keyboard.press("Control+s");
    await until(() => disk("docs/notes.md") === "# Notes\n\nmine\n", "the saved file");
    await view.getByRole("img", { name: "Unsaved" }).waitFor({ state: "detached" });
    expect(await view.getByRole("button", { name: "Save" }).count()).toBe(0);

    // the agent rewrites it under a new edit: Save refuses, Overwrite writes
    await editor.fill("# Notes\n\nmine again\n");
    await agentRuns(page, "printf 'agent one\\n' > docs/notes.md", "docs/notes.md", "agent one\n");
    await view.getByRole("button", { name: "Save" }).click();
    await view.locator(".doc-banner:has-text('This file changed on disk since you opened it.')").waitFor();
    expect(disk("docs/notes.md")).toBe("agent one\n");
    await view.getByRole("button", { name: "Overwrite" }).click();
    await until(() => disk("docs/notes.md") === "# Notes\n\nmine again\n", "the overwritten file");
    await view.locator(".doc-banner").waitFor({ state: "detached" });

    // and once more: Discard my edits takes the agent's text
    await editor.fill("# Notes\n\nthrown away\n");
    await agentRuns(page, "printf 'agent two\\n' > docs/notes.md", "docs/notes.md", "agent two\n");
    await view.getByRole("button", { name: "Save" }).click();
    await view.getByRole("button", { name: "Discard my edits" }).click();
    await expect.poll(() => editor.inputValue()).toBe("agent two\n");
    expect(disk("docs/notes.md")).toBe("agent two\n");

    // the Unsaved dot, and closing asks first
    await editor.fill("agent two\nand mine\n");
    const fileTab = page.locator(`.tab[data-tab="file:${seed.files["docs/notes.md"]}"]`);
    await fileTab.getByRole("button", { name: "Close notes.md" }).click();
    const ask = page.getByRole("alertdialog", { name: "Close without saving?" });
    await ask.waitFor();
    expect(await ask.textContent()).toContain("notes.md has unsaved edits. Closing it here discards them. The file on disk is untouched.");
    await ask.getByRole("button", { name: "Keep editing" }).click();
    expect(await fileTab.count()).toBe(1);
    expect(await editor.inputValue()).toBe("agent two\nand mine\n");

    // the docs panel shows the same document
    await page.getByRole("button", { name: "Toggle panel" }).click();
    await page.locator("[data-panel-tab='docs']").click();
    const panel = page.locator(".docs-panel");
    await panel.locator(".doc-tab[data-doc$='/docs/notes.md']").waitFor();
    await panel.locator(".md p:text-is('agent two')").waitFor();

    // discarding at the close question closes the tab
    await fileTab.getByRole("button", { name: "Close notes.md" }).click();
    await ask.getByRole("button", { name: "Discard edits" }).click();
    await fileTab.waitFor({ state: "detached" });
    expect(disk("docs/notes.md")).toBe("agent two\n");
    expect(pageErrors(errors)).toEqual([]);
    await page.context().close();
  });

  it("shows a Markdown file over 1 MiB as code and one with front matter in one piece", async () => {
    const { page, errors } = await open();
    await page.click(`.sb-row[data-session="${id}"]`);
    await page.getByRole("button", { name: "Add a tab" }).click();
    await page.getByRole("menuitem", { name: "Files" }).click();
    await openFile(page, "big.md");
    await page.waitForSelector(".code-view[data-path$='/docs/big.md']");
    expect(await page.locator(".doc-view").count()).toBe(0);
    await openFile(page, "front.md");
    const view = page.locator(".doc-view[data-doc$='/docs/front.md']");
    await view.locator(".md h1:text-is('Two')").waitFor();
    expect(await view.locator(".md").getAttribute("data-blocks")).toBe("1");

    // no hostile text runs a script, loads a frame or leaves the page
    await openFile(page, "hostile.md");
    const hostile = page.locator(".doc-view[data-doc$='/docs/hostile.md'] .md");
    await hostile.locator("kbd:text-is('K')").waitFor();
    // the diagram and the formula drawn (or refused) first
    await hostile.locator("img.md-diagram, .md-note").first().waitFor({ timeout: 30_000 });
    await hostile.locator(".md-math").waitFor();
    await hostile.locator("details summary:text-is('More')").click();
    await hostile.locator("text=js link").click();
    await hostile.locator("text=md js").click();
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(await hostile.locator("script, iframe, style, svg").count()).toBe(0);
    expect(await hostile.locator("a[href^='javascript']").count()).toBe(0);
    expect(
      await hostile.evaluate((el) => [...el.querySelectorAll("*")].some((n) => [...n.attributes].some((a) => a.name.startsWith("on") || a.name === "style"))),
    ).toBe(false);
    expect(await hostile.textContent()).toContain("<script>window.__pwned = 1</script>");
    expect(await page.locator("iframe").count()).toBe(0);
    expect(page.url()).toBe(`http://127.0.0.1:${server.port}/`);

    // the gallery steps with the arrow keys and closes with Escape
    await openFile(page, "gallery.md");
    const pictures = page.locator(".doc-view[data-doc$='/docs/gallery.md'] .md img.md-image");
    await expect.poll(() => pictures.count()).toBe(2);
    // Pictures that load after layout move what lies below them: click once
    // both have their size, or the click can land on the second.
    await expect
      .poll(() => pictures.evaluateAll((imgs) => imgs.every((i) => (i as HTMLImageElement).complete && (i as HTMLImageElement).naturalWidth > 0)))
      .toBe(true);
    await pictures.first().click();
    const gallery = page.locator(".viewer[role='dialog']");
    await gallery.waitFor();
    expect(await gallery.getAttribute("aria-label")).toBe("first");
    await gallery
      .getByRole("button", { name: "Show image 2" })
      .waitFor({ timeout: 5000 })
      .catch(async () => {
        const roots = await pictures.first().evaluate((img) => {
          const root = img.closest(".md");
          return `${root?.className} ${root?.querySelectorAll("img.md-image").length} ${document.querySelectorAll(".md").length}`;
        });
        throw new Error(`no thumbnails: ${roots}`);
      });
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => gallery.getAttribute("aria-label")).toBe("second");
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => gallery.getAttribute("aria-label")).toBe("first");
    await page.keyboard.press("ArrowLeft");
    await expect.poll(() => gallery.getAttribute("aria-label")).toBe("second");
    await page.keyboard.press("Escape");
    await gallery.waitFor({ state: "detached" });

    // a video plays in the view's own player; beside a picture, full screen is the gallery
    await openFile(page, "media.md");
    const player = page.locator(".doc-view[data-doc$='/docs/media.md'] .md-video");
    await player.locator(".md-video-time:text-matches('^0:00 / 0:30$')").waitFor({ timeout: 20_000 });
    await player.getByRole("button", { name: "Play" }).click();
    await player.getByRole("button", { name: "Pause" }).waitFor();
    await player.locator(".md-video-time:text-matches('^0:(0[1-9]|[12][0-9]) / ')").waitFor({ timeout: 20_000 });
    await player.getByRole("button", { name: "Pause" }).click();
    await player.getByRole("button", { name: "Play" }).waitFor();
    expect(await player.getByRole("slider", { name: "Seek" }).count()).toBe(1);
    await player.getByRole("button", { name: "Full screen" }).click();
    await gallery.waitFor();
    expect(await gallery.getAttribute("aria-label")).toBe("clip");
    await gallery.getByRole("button", { name: "Show image 2" }).waitFor();
    await page.keyboard.press("Escape");
    await gallery.waitFor({ state: "detached" });
    expect(pageErrors(errors)).toEqual([]);
    await page.context().close();
  });
});
