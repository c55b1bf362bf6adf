// The Vault tab in Chromium against the real server: the name rule and its
// hints, saving, replacing, the always switch and deleting, the list after a
// restart, and a value the page never keeps, saved or refused.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { newHome, openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { shootInBothModes } from "./list_seed";

const VALUE = "ghp-vault-value-7731";
const OTHER = "ghp-replaced-value-9902";

let browser: Browser;
let server: Served;
let home: string;

beforeAll(async () => {
  browser = await openBrowser();
  home = newHome();
  server = await startServer({ home });
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (home) removeHome(home);
});

async function openVault(page: Page) {
  await page.goto(server.address);
  await page.waitForSelector("[data-connection='open']");
  await page.keyboard.press("Control+Comma");
  await page.click('[role="tab"][data-tab="secrets"]');
  await page.waitForSelector('.st-content[data-tab="secrets"] .st-card');
}

// Everything of the page a value could linger in.
const pageHolds = (page: Page) =>
  page.evaluate(() => {
    const fields = [...document.querySelectorAll("input")].map((i) => i.value).join("\n");
    return [document.documentElement.outerHTML, fields, JSON.stringify({ ...localStorage }), JSON.stringify({ ...sessionStorage })].join("\n");
  });

const row = (page: Page, name: string) => page.locator(".st-row", { has: page.locator(`.vt-name:text-is("${name}")`) });

describe("the Vault tab", () => {
  it("checks names, saves, replaces, switches and deletes, and keeps no value anywhere", async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    const watched = watchPage(page);
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    await openVault(page);
    await page.getByText("None saved yet").waitFor();

    await page.getByRole("button", { name: "Add secret" }).click();
    const dialog = page.getByRole("dialog", { name: "Add secret" });
    await dialog.getByText("Saved on this machine. Its value can't be read back.").waitFor();
    const name = dialog.getByLabel("Name");
    const value = dialog.getByLabel("Value");
    expect(await value.getAttribute("name")).toBe("nolm-secret-new");
    expect(await value.getAttribute("type")).toBe("text");
    await name.fill("1ABC");
    await value.fill(VALUE);
    await dialog.getByText("Letters, digits and _, like GITHUB_TOKEN.").waitFor();
    expect(await dialog.getByRole("button", { name: "Save" }).isDisabled()).toBe(true);
    await name.fill("_1ABC");
    await dialog.getByText("Letters, digits and _, like GITHUB_TOKEN.").waitFor({ state: "detached" });
    await dialog.getByRole("switch").click();
    await shootInBothModes(page, "vault-dialog");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    await row(page, "_1ABC").waitFor();
    const always = page.getByRole("switch", { name: "Let agents use _1ABC without asking" });
    // The save and the switch are two calls, each re-reading the list: the
    // row may show the first answer a moment before the second.
    await page.locator('[role=switch][aria-label="Let agents use _1ABC without asking"][aria-checked="true"]').waitFor();
    expect(await pageHolds(page)).not.toContain(VALUE);
    // The saved file holds it.
    const saved = join(home, "secrets", "saved", "_1ABC");
    expect(readFileSync(saved, "utf8")).toContain(VALUE);

    // A name saved already is told while adding.
    await page.getByRole("button", { name: "Add secret" }).click();
    await dialog.getByLabel("Name").fill("_1ABC");
    await dialog.getByText("_1ABC is saved already; this replaces it.").waitFor();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });

    // Replace: the name is fixed, the switch starts as saved.
    await page.getByRole("button", { name: "_1ABC options" }).click();
    await page.getByRole("menuitem", { name: "Replace" }).click();
    const replace = page.getByRole("dialog", { name: "Replace secret" });
    expect(await replace.getByLabel("Name").getAttribute("readonly")).not.toBeNull();
    expect(await replace.getByLabel("Value").getAttribute("name")).toBe("nolm-secret-_1ABC");
    expect(await replace.getByRole("switch").getAttribute("aria-checked")).toBe("true");
    await replace.getByLabel("Value").fill(OTHER);
    await replace.getByRole("button", { name: "Replace" }).click();
    await replace.waitFor({ state: "detached" });
    expect(readFileSync(saved, "utf8")).toContain(OTHER);

    await always.click();
    await page.locator('[role=switch][aria-label="Let agents use _1ABC without asking"][aria-checked="false"]').waitFor();
    expect(await pageHolds(page)).not.toContain(OTHER);
    expect(logged.join("\n")).not.toContain(VALUE);
    expect(logged.join("\n")).not.toContain(OTHER);

    // Delete asks first.
    await page.getByRole("button", { name: "_1ABC options" }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    await row(page, "_1ABC").getByRole("button", { name: "Delete" }).click();
    await page.getByText("None saved yet").waitFor();
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("shows a refused save's error and keeps only whether the field was empty", async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    await openVault(page);
    await page.getByRole("button", { name: "Add secret" }).click();
    const dialog = page.getByRole("dialog", { name: "Add secret" });
    await dialog.getByLabel("Name").fill("TOO_LONG");
    const marker = "vault-refused-marker";
    await dialog.getByLabel("Value").fill(marker + "x".repeat(70_000));
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.getByText("that is longer than a secret should be").waitFor();
    expect(await dialog.getByLabel("Value").inputValue()).toBe("");
    expect(await dialog.getByRole("button", { name: "Save" }).isDisabled()).toBe(true);
    expect(await pageHolds(page)).not.toContain(marker);
    expect(logged.join("\n")).not.toContain(marker);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    // Escape closed the dialog only.
    await page.waitForSelector(".settings-page");
    await page.close();
  });

  it("lists the secrets after a restart, with no way to read a value back", async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    await openVault(page);
    await page.getByRole("button", { name: "Add secret" }).click();
    const dialog = page.getByRole("dialog", { name: "Add secret" });
    await dialog.getByLabel("Name").fill("KEPT_TOKEN");
    await dialog.getByLabel("Value").fill(VALUE);
    await dialog.getByRole("button", { name: "Save" }).click();
    await row(page, "KEPT_TOKEN").waitFor();
    await page.close();

    await server.stop();
    server = await startServer({ home });
    const again = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    const frames: string[] = [];
    again.on("websocket", (ws) => ws.on("framereceived", (f) => frames.push(String(f.payload))));
    await openVault(again);
    await row(again, "KEPT_TOKEN").waitFor();
    await again.getByRole("button", { name: "KEPT_TOKEN options" }).click();
    await again.getByRole("menuitem", { name: "Replace" }).click();
    expect(await again.getByLabel("Value").inputValue()).toBe("");
    expect(await pageHolds(again)).not.toContain(VALUE);
    expect(frames.join("\n")).not.toContain(VALUE);
    await again.close();
  });
});
