// The Transcription tab in Chromium against the real server: the catalogue
// from `transcription_status`, the desktop-only input commands refused under
// their rows in a browser, and a failed download's reason under its model.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { newHome, openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { shootInBothModes } from "./list_seed";

let browser: Browser;
let server: Served;
let home: string;
// A model host on loopback that has none of the files.
let hub: Server;

beforeAll(async () => {
  browser = await openBrowser();
  home = newHome();
  hub = createServer((_req, res) => res.writeHead(404).end());
  await new Promise<void>((done) => hub.listen(0, "127.0.0.1", done));
  const port = (hub.address() as AddressInfo).port;
  server = await startServer({ home, env: { NOLM_MODEL_HUB: `http://127.0.0.1:${port}/` } });
});
afterAll(async () => {
  await new Promise((done) => hub?.close(done));
  await browser?.close();
  await server?.stop();
  if (home) removeHome(home);
});

describe("the Transcription tab", () => {
  it("lists the catalogue with sizes and meters, and shows a refused input command under its row", async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    const watched = watchPage(page);
    await page.goto(server.address);
    await page.waitForSelector("[data-connection='open']");
    await page.keyboard.press("Control+Comma");
    await page.click('[role="tab"][data-tab="transcription"]');
    const models = page.getByRole("radiogroup", { name: "Transcription model" });
    await models.waitFor();
    const rows = models.getByRole("radio");
    expect(await rows.count()).toBeGreaterThanOrEqual(5);
    const whisper = page.locator('[data-model="whisper-small"]');
    await whisper.getByText("270 MB").waitFor();
    await whisper.getByRole("link", { name: "99 languages" }).waitFor();
    expect(await whisper.getByRole("meter", { name: "Speed" }).getAttribute("aria-valuenow")).toBe("78");
    expect(await whisper.locator("[title='Accuracy 80 of 100']").count()).toBe(1);
    await page.getByRole("button", { name: "Download Whisper Small" }).waitFor();
    // the one this build can run is the one it recommends
    expect(await page.$$eval(".tr-recommended", (marks) => marks.map((m) => m.closest("[data-model]")?.getAttribute("data-model")))).toEqual([
      "pocketsphinx-en-us",
    ]);
    await shootInBothModes(page, "transcription-tab");
    // Muting is the desktop app's; a browser's server refuses it.
    await page.getByRole("switch").last().click();
    await page.locator(".st-row-error", { hasText: /unknown command/ }).waitFor();
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  // The model host answers 404 for the file.
  it("says under a model's row why its download failed, and keeps offering it", async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    await page.goto(server.address);
    await page.waitForSelector("[data-connection='open']");
    await page.keyboard.press("Control+Comma");
    await page.click('[role="tab"][data-tab="transcription"]');
    const whisper = page.locator('[data-model="whisper-small"]');
    // Its row cannot be chosen yet (aria-disabled), which Playwright takes
    // for the button inside it too.
    await page.getByRole("button", { name: "Download Whisper Small" }).click({ force: true });
    await whisper.locator(".st-row-error", { hasText: "download failed with status 404" }).waitFor();
    expect(await whisper.getByRole("progressbar").count()).toBe(0);
    await page.getByRole("button", { name: "Download Whisper Small" }).waitFor();
    expect(await page.locator('[data-model="whisper-large-v3-turbo"] .st-row-error').count()).toBe(0);
    await page.close();
  });
});
