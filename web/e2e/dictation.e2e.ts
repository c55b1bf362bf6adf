// Dictation in Chromium against the real server, whose forwarded recorder
// calls a test host answers: a WebSocket of its own, opened from a second
// page of the server's origin, whose first frame offers itself as the host
// and which answers each call from a script the test sets.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { openBrowser, removeHome, startServer, type Served } from "./harness";
import { seedHome, SOUND_SPY, type Seeded, shootInBothModes } from "./list_seed";

let browser: Browser;
let server: Served;
let seed: Seeded;

beforeAll(async () => {
  browser = await openBrowser();
  seed = seedHome();
  server = await startServer({ home: seed.home });
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (seed) removeHome(seed.home);
});

// The host page: `window.__answers[cmd]` is a list of answers, used in turn
// (the last one stays); each is { ok } or { err }. Calls land in __calls.
async function startHost(): Promise<Page> {
  const host = await browser.newPage();
  // Any file of the server gives the page its origin.
  await host.goto(`http://127.0.0.1:${server.port}/icon.svg`);
  await host.evaluate(
    ({ port, token }) =>
      new Promise<void>((resolve, reject) => {
        const w = window as unknown as { __answers: Record<string, unknown[]>; __calls: string[] };
        w.__answers = {};
        w.__calls = [];
        const ws = new WebSocket(`ws://127.0.0.1:${port}`);
        ws.onopen = () => ws.send(JSON.stringify({ v: 1, token, host: { browser: false } }));
        ws.onerror = () => reject(new Error("host socket failed"));
        ws.onmessage = (m) => {
          const frame = JSON.parse(String(m.data));
          if (frame.identity !== undefined || frame.welcome !== undefined) resolve();
          if (frame.call === undefined) return;
          w.__calls.push(frame.cmd);
          const list = w.__answers[frame.cmd] ?? [{ ok: null }];
          const answer = (list.length > 1 ? list.shift() : list[0]) as Record<string, unknown>;
          ws.send(JSON.stringify({ reply: frame.call, ...answer }));
        };
        setTimeout(resolve, 2000);
      }),
    { port: server.port, token: server.token },
  );
  return host;
}

const script = (host: Page, answers: Record<string, unknown[]>) =>
  host.evaluate((a) => Object.assign((window as unknown as { __answers: Record<string, unknown[]> }).__answers, a), answers);
const hostCalls = (host: Page) => host.evaluate(() => (window as unknown as { __calls: string[] }).__calls.slice());

async function openPage(): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1200, height: 860 } });
  await page.addInitScript(SOUND_SPY);
  await page.goto(server.address);
  await page.waitForSelector("[data-connection='open']");
  return page;
}

const errorLine = (page: Page) => page.locator(".cmp-error .error-line");

describe("dictation", () => {
  it("without a desktop app says to open it", async () => {
    const page = await openPage();
    await page.getByRole("button", { name: "Dictate" }).first().click();
    await errorLine(page).getByText("Open Nolm to dictate.").waitFor();
    await page.close();
  });

  it("records with the meter, puts the text into the composer it began in, and handles each answer", async () => {
    const host = await startHost();
    const page = await openPage();
    await script(host, {
      start_transcription: [{ ok: null }],
      // Levels that keep changing for a while: on a loaded machine the first
      // polls can all be answered before the meter is looked at.
      transcription_level: Array.from({ length: 400 }, (_, i) => ({ ok: [0.1, 0.7, 0.3, 0.9][i % 4] })),
      stop_transcription: [{ ok: { kind: "text", value: "hello from the microphone" } }],
    });
    // Begun in one task, stopped in another: the text goes to the first.
    await page.click(`.sb-row[data-session="${seed.ids.pinned}"]`);
    const first = page.locator(`.composer[data-session="${seed.ids.pinned}"] textarea.cmp-field`);
    await first.fill("Notes:");
    // The dictate shortcut is the desktop shell's; a browser page has the button.
    await page.locator(`.composer[data-session="${seed.ids.pinned}"]`).getByRole("button", { name: "Dictate" }).click();
    await page
      .locator(".dict-meter")
      .waitFor()
      .catch(async (err) => {
        throw new Error(`${err}\ncalls: ${await hostCalls(host)}\nerror: ${await page.locator(".cmp-error").allTextContents()}`);
      });
    expect(await page.locator(".dict-meter").first().locator(".dict-bar").count()).toBe(9);
    // The middle bar takes several heights as the polled levels change.
    await page.waitForFunction(
      () => {
        const w = window as unknown as { __heights?: Set<string> };
        w.__heights ??= new Set();
        const bar = document.querySelectorAll<HTMLElement>(".dict-meter .dict-bar")[4];
        if (bar) w.__heights.add(bar.style.height);
        return w.__heights.size > 2;
      },
      undefined,
      { polling: 16, timeout: 20_000 },
    );
    await shootInBothModes(page, "dictation-meter");
    await page.click(`.sb-row[data-session="${seed.ids.parent}"]`);
    await page.locator(`.composer[data-session="${seed.ids.parent}"]`).waitFor();
    await page.getByRole("button", { name: "Stop and transcribe" }).first().click();
    await page.locator(".dict-meter").waitFor({ state: "detached" });
    expect(await page.locator(`.composer[data-session="${seed.ids.parent}"] textarea.cmp-field`).inputValue()).toBe("");
    await page.click(`.sb-row[data-session="${seed.ids.pinned}"]`);
    await page.waitForFunction(
      (id) =>
        (document.querySelector(`.composer[data-session="${id}"] textarea.cmp-field`) as HTMLTextAreaElement | null)?.value ===
        "Notes: hello from the microphone",
      seed.ids.pinned,
    );
    const played = await page.evaluate(() => (window as unknown as { __played: string[] }).__played);
    expect(played).toEqual(["/dictation-start.wav", "/dictation-stop.wav"]);

    // empty, then failed with a path offers the retry, whose text clears it.
    await script(host, {
      stop_transcription: [{ ok: { kind: "empty" } }, { ok: { kind: "failed", value: { audioPath: "/tmp/rec.wav", message: "the model crashed" } } }],
    });
    await page.getByRole("button", { name: "Dictate" }).first().click();
    await page.getByRole("button", { name: "Stop and transcribe" }).click();
    await errorLine(page).getByText("Nothing was said.").waitFor();
    await page.getByRole("button", { name: "Dictate" }).first().click();
    await page.locator(".dict-meter").waitFor();
    await page.getByRole("button", { name: "Stop and transcribe" }).click();
    await errorLine(page).getByText("Transcription failed: the model crashed").waitFor();
    await script(host, { retry_transcription: [{ ok: { kind: "text", value: "second try" } }] });
    await page.getByRole("button", { name: "Transcribe the recording again" }).click();
    await page.waitForFunction(
      (id) => (document.querySelector(`.composer[data-session="${id}"] textarea.cmp-field`) as HTMLTextAreaElement | null)?.value.endsWith(" second try"),
      seed.ids.pinned,
    );
    await page.getByRole("button", { name: "Transcribe the recording again" }).waitFor({ state: "detached" });

    // Escape discards a recording.
    await page.getByRole("button", { name: "Dictate" }).first().click();
    await page.locator(".dict-meter").waitFor();
    await page.keyboard.press("Escape");
    await page.locator(".dict-meter").waitFor({ state: "detached" });
    // The meter goes at once; the call reaches the host through the server after it.
    await host.waitForFunction(() => (window as unknown as { __calls: string[] }).__calls.includes("cancel_transcription"));
    expect(await hostCalls(host)).toContain("cancel_transcription");

    // A needed model opens the Transcription tab.
    await script(host, { start_transcription: [{ ok: { kind: "needsModel" } }] });
    await page.getByRole("button", { name: "Dictate" }).first().click();
    await page.waitForSelector('.st-content[data-tab="transcription"]');
    await page.close();
    await host.close();
  });
});
