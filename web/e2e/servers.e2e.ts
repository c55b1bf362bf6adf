// The Servers tab in Chromium against the real headless server: this
// machine's row, its remote-access pills and mode choice, and (with the
// machine's answers scripted on the page's link) the organisation sections,
// a pending link, the turn-off question and the pairing popover, whose QR is
// only ever an image of a blob address and whose token never reaches the page.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { newHome, openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { shootInBothModes } from "./list_seed";

let browser: Browser;
let server: Served;
let home: string;

const TOKEN = "5eed".repeat(16);
// Script and an outside load in the machine's SVG: neither may happen.
const QR = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><script>window.parent.__qrRan = 1</script><image href="http://127.0.0.1:9/leak.png" width="1" height="1"/><rect width="10" height="10" fill="black"/></svg>`;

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

type Answer = unknown | ((args: Record<string, unknown>) => unknown);
interface Opened {
  page: Page;
  sent: { cmd: string; args: Record<string, unknown> }[];
  // An event as this machine would send it.
  push: (event: string, payload: unknown) => void;
}

// Answers given in place of the server's (a function answers per call and
// may hold its answer back), and the calls the page made.
// Addresses the page asked to open (nothing is loaded from outside).
const opened = (page: Page) => page.evaluate(() => (window as unknown as { __opened?: string[] }).__opened ?? []);

async function open(answers: Record<string, Answer> = {}, prefs: Record<string, unknown> = {}): Promise<Opened> {
  const context = await browser.newContext({ viewport: { width: 1200, height: 860 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: `http://127.0.0.1:${server.port}` });
  const page = await context.newPage();
  page.once("close", () => void context.close().catch(() => {}));
  const sent: Opened["sent"] = [];
  let toPage: ((frame: string) => void) | null = null;
  await page.routeWebSocket(/./, (ws) => {
    const real = ws.connectToServer();
    toPage = (frame) => ws.send(frame);
    ws.onMessage((m) => {
      const call = typeof m === "string" && m.includes('"cmd"') ? JSON.parse(m) : null;
      if (call) sent.push({ cmd: call.cmd, args: call.args ?? {} });
      if (call && call.cmd in answers) {
        const given = answers[call.cmd];
        void Promise.resolve(typeof given === "function" ? (given as (a: Record<string, unknown>) => unknown)(call.args ?? {}) : given).then((a) => {
          const frame =
            a && typeof a === "object" && "err" in (a as object) ? { id: call.id, err: (a as { err: unknown }).err } : { id: call.id, ok: a ?? null };
          ws.send(JSON.stringify(frame));
        });
        return;
      }
      real.send(m);
    });
    real.onMessage((m) => ws.send(m));
  });
  await page.addInitScript(
    `window.open = (u) => { (window.__opened ??= []).push(String(u)); return null; };` +
      Object.entries(prefs)
        .map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(JSON.stringify(v))});`)
        .join(""),
  );
  await page.goto(server.address);
  await page.waitForSelector("[data-connection='open']");
  await page.keyboard.press("Control+Comma");
  await page.waitForSelector('.st-content[data-tab="servers"]');
  await page.waitForSelector('.sv-row[data-server="local"]');
  return { page, sent, push: (event, payload) => toPage?.(JSON.stringify({ event, payload })) };
}

const until = async (check: () => boolean | Promise<boolean>, what: string) => {
  const end = Date.now() + 20_000;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

describe("the Servers tab", () => {
  it("shows this machine with its notes, and a refused remote start in its row", async () => {
    // The machine refuses the start (as a server without a relay or a tailnet would).
    const { page, sent } = await open({ set_remote_access: { err: "the relay refused this server" } });
    const watched = watchPage(page);
    expect(await page.textContent('.sv-row[data-server="local"] .sv-name')).toBe("This machine");
    expect(await page.textContent(".sv-section h3")).toBe("No organization");
    expect(await page.textContent(".sv-section .sv-disc")).toBe("N");
    const notes = await page.$$eval(".st-notes li", (els) => els.map((e) => e.textContent));
    expect(notes).toEqual([
      "Shared servers go down when the server sharing them is off",
      "End-to-end encrypted",
      "You can also ask your bot to add servers",
      "Tailscale setup guide",
    ]);
    await page.waitForSelector(".st-tool button:text-is('Add server')");
    // Off: no sharing pill; pressing Remote offers the modes.
    const remote = page.locator(".sv-row[data-server='local'] .st-pill", { hasText: "Remote" });
    await remote.waitFor();
    expect(await remote.getAttribute("aria-pressed")).toBe("false");
    expect(await page.locator(".st-pill", { hasText: "Share servers" }).count()).toBe(0);
    await remote.click();
    await page.waitForSelector("[aria-label='Remote access mode'] button:has-text('Nolm relay')");
    expect(await page.locator("[aria-label='Remote access mode'] button:text-is('Tailscale')").count()).toBe(1);
    await page.click("[aria-label='Remote access mode'] button:has-text('Nolm relay')");
    // A refused start: the old state comes back with why.
    await page.waitForSelector(".sv-row[data-server='local'] .st-row-error:has-text('the relay refused this server')");
    expect(await remote.getAttribute("aria-pressed")).toBe("false");
    expect(sent.find((c) => c.cmd === "set_remote_access")?.args).toEqual({ on: true, tailscale: false });
    // The Tailscale guide, with its prompt.
    await page.click(".st-notes button:text-is('Tailscale setup guide')");
    await page.waitForSelector(".sv-dialog h3:text-is('Set up Tailscale')");
    expect(await page.$$eval(".sv-steps > li", (els) => els.length)).toBe(5);
    await page.click(".sv-dialog button:text-is('Copy agent prompt')");
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())).includes("--operator=$USER"), "the prompt on the clipboard");
    expect((await page.evaluate(() => navigator.clipboard.readText())).split("\n")[0]).toBe(
      "Set up Tailscale on this machine so the Nolm server on it can be reached over my tailnet.",
    );
    await page.keyboard.press("Escape");
    await page.waitForSelector(".sv-dialog h3:text-is('Set up Tailscale')", { state: "detached" });
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("groups by organisation, shows a pending link, and asks before turning off the address it is reached by", async () => {
    const { page, sent } = await open({
      org_link_state: {
        linked: { serverName: "box", org: { id: "o-acme", name: "acme", slug: "acme" }, site: "https://org.example" },
        pending: null,
        error: null,
      },
      get_remote_access: { on: true, tailscale: false, address: `http://127.0.0.1/m/abc` },
      share_machines: { on: false },
      set_share_machines: { on: true },
      set_remote_access: { on: false, tailscale: false },
    });
    await page.waitForSelector(".sv-section h3:text-is('acme')");
    expect(await page.textContent(".sv-section .sv-disc")).toBe("A");
    expect(await page.getAttribute(".sv-section .sv-disc", "data-colour")).toMatch(/^(blue|orange|emerald|violet|pink|cyan)$/);
    // Sharing shows while on, flips at once.
    const share = page.locator(".st-pill", { hasText: "Share servers" });
    await share.waitFor();
    expect(await share.getAttribute("title")).toBe("Reach other servers in this organization through this machine");
    await share.click();
    await until(async () => (await share.getAttribute("aria-pressed")) === "true", "sharing on");
    expect(await page.getAttribute(".st-pill:has-text('Remote')", "title")).toBe("Nolm relay");
    // The page is served from 127.0.0.1, the address remote access names.
    await page.click(".st-pill:has-text('Remote')");
    await page.waitForSelector('.st-inline-confirm:has-text("This drops Nolm\'s connection to it.")');
    expect(sent.some((c) => c.cmd === "set_remote_access")).toBe(false);
    await page.click(".st-inline-confirm button:text-is('Turn off')");
    await until(() => sent.some((c) => c.cmd === "set_remote_access"), "the turn-off");
    expect(sent.find((c) => c.cmd === "set_remote_access")?.args).toEqual({ on: false });
    // The filter lists the organisation and the rest.
    await page.click("[aria-label='Organization filter']");
    const items = await page.$$eval("[role='menu'][aria-label='Organization filter'] [role^='menuitem']", (els) => els.map((e) => e.textContent));
    expect(items).toEqual(["All organizations✓", "Aacme", "No organization", "New organization"]);
    await shootInBothModes(page, "servers-orgs-filter");
    await page.click("[role='menu'] [role^='menuitem']:has-text('No organization')");
    await page.waitForSelector(".sv-section", { state: "detached" });
    await page.close();

    const pending = await open({
      org_link_state: {
        linked: null,
        pending: { url: "https://org.example/link?c=1", shortUrl: "https://org.example/l", code: "WXYZ-1234", expiresInSecs: 600 },
        error: null,
      },
    });
    await pending.page.waitForSelector(".sv-row[data-server='local'] .sv-detail:text-is('Waiting for approval in the browser · WXYZ-1234')");
    await shootInBothModes(pending.page, "servers-pending-link");
    await pending.page.click(".sv-row[data-server='local'] button:text-is('Cancel')");
    await until(() => pending.sent.some((c) => c.cmd === "org_link_cancel"), "the cancel");
    await pending.page.close();
  });

  it("pairs a device from an image of the QR, and copies a token that the page never holds", async () => {
    const { page } = await open({
      get_remote_access: { on: true, tailscale: false, address: "wss://relay.example.dev/m/abc" },
      share_machines: { on: false },
      remote_access_qr: QR,
      remote_access_token: TOKEN,
    });
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    await page.click("button:text-is('Connect a device')");
    const img = page.locator("[role='dialog'][aria-label='Connect a device'] img[alt='Pairing QR code']");
    await img.waitFor();
    expect(await img.getAttribute("src")).toMatch(/^blob:/);
    await until(() => img.evaluate((el) => (el as HTMLImageElement).complete), "the image drawn");
    expect(await page.textContent(".sv-popover")).toContain("wss://rela••••");
    await page.click(".sv-popover button:text-is('Copy token')");
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === TOKEN, "the token on the clipboard");
    await page.waitForSelector(".sv-popover button:text-is('✓')");
    const html = await page.evaluate(() => document.documentElement.outerHTML);
    expect(html).not.toContain(TOKEN);
    expect(html).not.toContain("__qrRan");
    expect(await page.evaluate(() => (window as unknown as { __qrRan?: number }).__qrRan)).toBeUndefined();
    expect(logged.join("\n")).not.toContain(TOKEN);
    await page.click(".sv-popover button:text-is('Copy address')");
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === "wss://relay.example.dev/m/abc", "the address");
    await shootInBothModes(page, "servers-pairing");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".sv-popover", { state: "detached" });
    await shootInBothModes(page, "servers-tab");
    await page.close();
  });

  it("lists the added servers with their kind, masked address, state and controls", async () => {
    const stopsAt = new Date(Date.now() + 30_000).toISOString();
    // The app lists its own entry first; the tab draws this machine once.
    const servers = [
      { id: "local", name: "local", url: "", on: true, status: "connected", kind: "linux" },
      {
        id: "s-ssh",
        name: "buildbox",
        named: false,
        ssh: "ssh -p 2222 deploy@buildbox",
        url: "",
        on: true,
        status: "disconnected",
        error: "Could not reach deploy@buildbox: timed out",
        kind: "linux",
      },
      { id: "s-off", name: "vps", named: true, url: "ws://10.1.2.3:7000", on: false, status: "disconnected", kind: "server" },
      {
        id: "s-boat",
        name: "sandbox",
        url: "wss://relay.nolm.dev/m/b",
        on: true,
        status: "connected",
        kind: "boat",
        boat: { phase: "running", warning: true, stopsAt },
      },
      {
        id: "s-relay",
        name: "phone-side",
        url: "wss://eu.relay.nolm.dev/m/r",
        on: true,
        status: "disconnected",
        error: `refused by wss://eu.relay.nolm.dev/m/r?token=${TOKEN}`,
        kind: "server",
      },
      { id: "s-cloud", name: "Cloud", url: "wss://c", on: true, status: "connected", cloud: true, kind: "cloud" },
      { id: "s-via", name: "behind", url: "", on: false, status: "disconnected", via: "s-boat", kind: "server" },
    ];
    const { page, sent } = await open({
      list_servers: servers,
      server_unfinished: (a: Record<string, unknown>) => new Promise((r) => setTimeout(() => r(a.id === "s-ssh" ? ["Fix login"] : []), 50)),
      check_server_update: false,
      rename_server: null,
      remove_server: null,
      set_server_on: null,
    });
    const watched = watchPage(page);
    await page.waitForSelector(".sv-row[data-server='s-ssh']");
    const detail = (id: string) => page.textContent(`.sv-row[data-server='${id}'] .sv-detail`);
    expect(await detail("s-ssh")).toBe("SSH · deploy@buil•••• · Not reachable");
    expect(await detail("s-off")).toBe("Address · ws://10.1••••");
    expect(await detail("s-boat")).toBe("Boat sandbox · Stops in 1 min");
    expect(await detail("s-relay")).toBe("Relay · wss://eu.r•••• · refused by wss://eu.r••••");
    expect(await detail("s-via")).toBe("Address");
    expect(await page.$$eval(".sv-row", (rows) => rows.map((r) => r.getAttribute("data-server")))).toEqual([
      "local",
      "s-ssh",
      "s-off",
      "s-boat",
      "s-relay",
      "s-via",
    ]);
    expect(await page.evaluate(() => document.documentElement.outerHTML)).not.toContain(TOKEN);
    // Off: dimmed, its switch off, no Retry.
    expect(await page.getAttribute(".sv-row[data-server='s-off']", "data-off")).toBe("");
    expect(await page.getAttribute("[aria-label='Connect to vps']", "aria-checked")).toBe("false");
    expect(await page.locator(".sv-row[data-server='s-off'] button:text-is('Retry')").count()).toBe(0);
    await page.click(".sv-row[data-server='s-ssh'] button:text-is('Retry')");
    await page.click("[aria-label='Connect to vps']");
    // A machine the sandbox shares starts off: its own switch turns it on,
    // and its menu is that of any other server.
    await page.click("[aria-label='Connect to behind']");
    await until(() => sent.filter((c) => c.cmd === "set_server_on").length === 3, "the switches");
    expect(sent.filter((c) => c.cmd === "set_server_on").map((c) => c.args)).toEqual([
      { id: "s-ssh", on: true },
      { id: "s-off", on: true },
      { id: "s-via", on: true },
    ]);
    await page.click("button[aria-label='behind options']");
    expect(await page.$$eval("[role='menu'] [role='menuitem']", (items) => items.map((i) => i.textContent))).toEqual(["Rename", "Join beta", "Remove"]);
    await page.click("button[aria-label='behind options']");
    await page.waitForSelector("[role='menu']", { state: "detached" });
    await shootInBothModes(page, "servers-rows");
    // Rename: the editor starts empty for an automatic name; empty clears it.
    await page.click("[aria-label='buildbox options']");
    await page.click("[role='menu'] [role='menuitem']:has-text('Rename')");
    const editor = page.locator("[aria-label='Rename buildbox']");
    expect(await editor.inputValue()).toBe("");
    expect(await editor.getAttribute("placeholder")).toBe("ssh -p 2222 deploy@buildbox");
    await page.click(".st-name-editor button:text-is('Save')");
    await until(() => sent.some((c) => c.cmd === "rename_server"), "the rename");
    expect(sent.find((c) => c.cmd === "rename_server")?.args).toEqual({ id: "s-ssh", name: "" });
    // The boat's menu checks for updates; none is out.
    await page.click("[aria-label='sandbox options']");
    await page.click("[role='menu'] [role='menuitem']:has-text('Check for updates')");
    await page.waitForSelector(".sv-row[data-server='s-boat'] .sv-under :text-is('Up to date.')");
    // Remove waits for the unfinished tasks and names them.
    await page.click("[aria-label='buildbox options']");
    await page.click("[role='menu'] [role='menuitem']:has-text('Remove')");
    await page.waitForSelector(".sv-warning");
    expect(await page.textContent(".sv-warning")).toBe(
      "1 task here last looked unfinished — running, waiting on you, or with an unmerged PR: “Fix login”. Removing clears them from this device; anything running keeps running there.",
    );
    await shootInBothModes(page, "servers-remove");
    await page.click(".sv-remove button:text-is('Remove')");
    await until(() => sent.some((c) => c.cmd === "remove_server"), "the removal");
    expect(sent.find((c) => c.cmd === "remove_server")?.args).toEqual({ id: "s-ssh" });
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("keeps each row's name on one line in a narrow window, the controls moving under it", async () => {
    const { page } = await open({
      get_remote_access: { on: true, tailscale: false, address: "wss://relay.example.dev/m/abc" },
      share_machines: { on: true },
      list_servers: [
        {
          id: "s-ssh",
          name: "buildbox-west",
          ssh: "ssh deploy@buildbox",
          url: "",
          on: true,
          status: "disconnected",
          error: "Could not reach deploy@buildbox: timed out",
          kind: "linux",
        },
      ],
    });
    await page.setViewportSize({ width: 760, height: 860 });
    await page.waitForSelector(".sv-row[data-server='s-ssh'] button:text-is('Retry')");
    await page.waitForSelector(".sv-row[data-server='local'] button:text-is('Connect a device')");
    const lines = await page.$$eval(".sv-row .sv-name", (names) =>
      names.map((n) => {
        const style = getComputedStyle(n);
        const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.4;
        return { name: n.textContent, lines: Math.round(n.getBoundingClientRect().height / line) };
      }),
    );
    expect(lines).toEqual([
      { name: "This machine", lines: 1 },
      { name: "buildbox-west", lines: 1 },
    ]);
    await shootInBothModes(page, "servers-narrow");
    await page.close();
  });

  it("adds by SSH through the host-key question, fills address and token from one line, and abandons a closed add", async () => {
    let adds = 0;
    let late: ((v: unknown) => void) | null = null;
    let push: Opened["push"] = () => {};
    const opened = await open({
      add_ssh_server: () => {
        adds++;
        if (adds === 1) {
          push("server_adding", "connecting");
          push("server_adding", "finding");
          return new Promise((r) =>
            setTimeout(
              () =>
                r({
                  err: {
                    message: "the host key of buildbox is not known yet",
                    fix: { kind: "trust_host", host: "buildbox", keyType: "ED25519", fingerprint: "SHA256:q1w2e3r4t5y6" },
                  },
                }),
              300,
            ),
          );
        }
        if (adds === 2) return { id: "s-new" };
        return new Promise((r) => (late = r));
      },
      trust_host_key: null,
      cancel_add_server: null,
    });
    push = opened.push;
    const { page, sent } = opened;
    await page.click(".st-tool button:text-is('Add server')");
    await page.waitForSelector(".sv-dialog h3:text-is('Add server')");
    await page.fill(".sv-dialog input >> nth=0", "ssh -p 2222 deploy@buildbox");
    await shootInBothModes(page, "servers-add");
    await page.click(".sv-dialog button[type='submit']");
    await page.waitForSelector(".sv-dialog button[type='submit']:has-text('Finding the server…')");
    await page.waitForSelector(".sv-dialog h3:text-is('Is this the right server?')");
    expect(await page.textContent(".sv-fingerprint")).toBe("SHA256:q1w2e3r4t5y6");
    expect(await page.textContent(".sv-dialog .st-copy code")).toBe("ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub");
    expect(await page.textContent("[aria-labelledby='sv-trust-title'] p")).toBe(
      "This machine has never connected to buildbox. Its ED25519 key fingerprint is:",
    );
    await shootInBothModes(page, "servers-trust");
    await page.click(".sv-dialog button:text-is('Trust and connect')");
    await page.waitForSelector(".sv-dialog", { state: "detached" });
    expect(sent.find((c) => c.cmd === "trust_host_key")?.args).toEqual({ line: "ssh -p 2222 deploy@buildbox", fingerprint: "SHA256:q1w2e3r4t5y6" });
    const addArgs = sent.filter((c) => c.cmd === "add_ssh_server").map((c) => c.args);
    expect(addArgs).toHaveLength(2);
    expect(addArgs[0].ticket).not.toBe(addArgs[1].ticket);
    expect(addArgs[1]).toMatchObject({ line: "ssh -p 2222 deploy@buildbox", name: null });

    // The address mode takes nolm tunnel's whole line.
    await page.click(".st-tool button:text-is('Add server')");
    await page.click(".sv-dialog button:text-is('Use an address and token instead')");
    await page.fill(".sv-dialog input >> nth=0", `wss://relay.nolm.dev/m/abc ${TOKEN}`);
    expect(await page.inputValue(".sv-dialog input >> nth=0")).toBe("wss://relay.nolm.dev/m/abc");
    expect(await page.inputValue(".sv-dialog input[type='password']")).toBe(TOKEN);
    await page.click(".sv-dialog button:text-is('Cancel')");

    // Closing while it connects cancels that very add; its late answer is ignored.
    await page.click(".st-tool button:text-is('Add server')");
    await page.fill(".sv-dialog input >> nth=0", "deploy@buildbox");
    await page.click(".sv-dialog button[type='submit']");
    await until(() => late !== null, "the third add");
    await page.click(".sv-dialog button:text-is('Cancel')");
    await until(() => sent.some((c) => c.cmd === "cancel_add_server"), "the cancel");
    const third = sent.filter((c) => c.cmd === "add_ssh_server")[2].args;
    expect(sent.find((c) => c.cmd === "cancel_add_server")?.args).toEqual({ ticket: third.ticket });
    late!({ err: { message: "abandoned", fix: { kind: "install" } } });
    await new Promise((r) => setTimeout(r, 300));
    expect(await page.locator(".sv-dialog").count()).toBe(0);
    await page.close();
  });

  it("installs Nolm on a machine without it, shows the output's last lines, and signs in on it", async () => {
    let surveys = 0;
    let push: Opened["push"] = () => {};
    let finishInstall: (() => void) | null = null;
    const line = "ssh deploy@buildbox";
    const opened = await open({
      add_ssh_server: (a: Record<string, unknown>) =>
        a.ticket ? { err: { message: "nolm is not installed on buildbox", fix: { kind: "install" } } } : { id: "s-inst" },
      survey_server: () => ({
        os: "Linux",
        tools: [
          { id: "git", name: "git", found: ++surveys > 1 },
          { id: "node", name: "Node", found: true },
        ],
        gitCommand: null,
      }),
      install_on_server: () =>
        new Promise((r) => {
          for (let i = 0; i < 450; i++) push("server_installing", { line, text: `step ${i}\n` });
          push("server_installing", { line: "ssh other@box", text: "not ours\n" });
          finishInstall = () => r(null);
        }),
      cancel_add_server: null,
    });
    push = opened.push;
    const { page } = opened;
    await page.click(".st-tool button:text-is('Add server')");
    await page.fill(".sv-dialog input >> nth=0", line);
    await page.fill(".sv-dialog input[placeholder='vps']", "build");
    await page.click(".sv-dialog button[type='submit']");
    await page.waitForSelector(".sv-dialog h3:text-is('Install Nolm on build')");
    expect(await page.textContent(".sv-install p")).toBe("Nolm isn't on build yet. It has to be installed there, along with git.");
    expect(await page.textContent(".sv-tool:has-text('Node')")).toContain("Installed");
    expect(await page.getAttribute("[aria-label='Install git']", "aria-checked")).toBe("true");
    await shootInBothModes(page, "servers-install");
    await page.click(".sv-dialog button:text-is('Install')");
    await page.waitForSelector(".sv-output:has-text('step 449')");
    const box = await page.$eval(".sv-output", (el) => ({ text: el.textContent ?? "", bottom: el.scrollTop + el.clientHeight >= el.scrollHeight - 2 }));
    expect(box.text.split("\n")).toHaveLength(400);
    expect(box.text.startsWith("step 50\n")).toBe(true);
    expect(box.text).not.toContain("not ours");
    expect(box.bottom).toBe(true);
    await shootInBothModes(page, "servers-install-output");
    finishInstall!();
    // The connect step adds the server; once it is connected, signing in.
    await page.waitForSelector(".sv-dialog :text('Starting the server…')");
    push("servers_changed", [{ id: "s-inst", name: "build", ssh: line, on: true, status: "connected", kind: "linux" }]);
    await page.waitForSelector(".sv-dialog h3:text-is('Sign in on build')");
    expect(await page.textContent(".sv-install p")).toBe("Nolm is running there. Each agent needs its own login on that machine.");
    await shootInBothModes(page, "servers-sign-in");
    await page.click(".sv-dialog button:text-is('Done')");
    await page.waitForSelector(".sv-dialog", { state: "detached" });
    await page.close();
  });

  it("moves this machine to another organisation through its approval address, and unlinks with a warning", async () => {
    const acme = { id: "o-acme", name: "acme", slug: "acme" };
    // Another machine's organisation is known only from the cache.
    const { page, sent } = await open(
      {
        list_servers: [{ id: "s-far", name: "far", ssh: "ssh far", on: true, status: "disconnected", kind: "linux" }],
        org_link_state: { linked: { serverName: "box", org: acme, site: "https://org.example" }, pending: null, error: null },
        org_link_start: { url: "https://org.example/link?c=7", shortUrl: "https://org.example/l", code: "C-7", expiresInSecs: 600 },
        org_unlink: { org: acme, site: "https://org.example", warning: "the site could not be told: offline" },
      },
      { "nolm.serverOrgs": { "s-far": { id: "o-zeta", name: "zeta" } } },
    );
    await page.waitForSelector(".sv-section h3:text-is('zeta')");
    expect(await page.$$eval(".sv-section h3", (els) => els.map((e) => e.textContent))).toEqual(["acme", "zeta"]);
    await page.click("[aria-label='This machine options']");
    await page.click("[role='menu'] [role='menuitem']:has-text('Move to')");
    const items = page.locator("[role='menu'][aria-label='Move to'] [role='menuitemradio']");
    expect(await items.allTextContents()).toEqual(["Aacme✓", "Zzeta"]);
    expect(await items.nth(0).isDisabled()).toBe(true);
    await items.nth(1).click();
    await until(async () => (await opened(page)).length > 0, "the approval page");
    expect(await opened(page)).toEqual(["https://org.example/link?c=7&org=o-zeta"]);
    await page.click("[aria-label='This machine options']");
    await page.click("[role='menu'] [role='menuitem']:has-text('Unlink from acme')");
    await page.click(".st-inline-confirm button:text-is('Unlink')");
    await page.waitForSelector(".sv-row[data-server='local'] .st-row-error:text-is('the site could not be told: offline')");
    expect(sent.some((c) => c.cmd === "org_unlink")).toBe(true);
    await page.close();
  });

  it("offers updates, restarts and fixes in a server's row", async () => {
    const { page, sent } = await open({
      list_servers: [
        { id: "s-up", name: "up", url: "ws://10.0.0.5:7000", on: true, status: "connected", latest: "0.39.0", kind: "linux" },
        { id: "s-restart", name: "restarting", url: "ws://10.0.0.6:7000", on: true, status: "connected", restarting: true, kind: "linux" },
        { id: "s-app", name: "laptop", url: "ws://10.0.0.7:7000", on: true, status: "connected", app: true, latest: "0.39.0", kind: "mac" },
        {
          id: "s-copy",
          name: "<img src=x onerror=window.__named=1>",
          ssh: "ssh me@copy",
          on: true,
          status: "disconnected",
          error: "permission denied",
          fix: { kind: "copy", command: "ssh-copy-id me@copy" },
          kind: "linux",
        },
        {
          id: "s-moved",
          name: "moved",
          url: "wss://relay.nolm.dev/m/old",
          on: true,
          status: "disconnected",
          error: "gone",
          fix: { kind: "new_address" },
          kind: "server",
        },
      ],
      update_server: "current",
      restart_server_now: null,
      ignore_server_update: null,
      set_server_address: { err: "could not reach wss://relay.nolm.dev/m/new: refused" },
    });
    await page.click(".sv-row[data-server='s-up'] button:text-is('Update to 0.39.0')");
    await page.waitForSelector(".sv-row[data-server='s-up'] :text-is('No newer release is out yet.')");
    expect(await page.locator(".sv-row[data-server='s-app'] button:has-text('Update to')").count()).toBe(0);
    await page.click(".sv-row[data-server='s-app'] button:text-is('Ignore')");
    expect(await page.textContent(".sv-row[data-server='s-app'] .sv-update span")).toBe("v0.39.0 is out · update Nolm on that Mac");
    await page.click(".sv-row[data-server='s-restart'] button:text-is('Restart now')");
    await page.waitForSelector(".sv-row[data-server='s-restart'] .st-inline-confirm:has-text('Stops running agents.')");
    await page.click(".sv-row[data-server='s-restart'] .st-inline-confirm button:text-is('Restart')");
    await until(() => sent.some((c) => c.cmd === "restart_server_now"), "the restart");
    expect(sent.find((c) => c.cmd === "restart_server_now")?.args).toEqual({ server: "s-restart" });
    expect(sent.find((c) => c.cmd === "ignore_server_update")?.args).toEqual({ id: "s-app", version: "0.39.0" });
    expect(await page.textContent(".sv-row[data-server='s-copy'] .st-copy code")).toBe("ssh-copy-id me@copy");
    // A server's name is text.
    expect(await page.textContent(".sv-row[data-server='s-copy'] .sv-name")).toBe("<img src=x onerror=window.__named=1>");
    expect(await page.evaluate(() => (window as unknown as { __named?: number }).__named)).toBeUndefined();
    // Only the address of "nolm tunnel"'s line is sent; the failure is masked.
    await page.fill(".sv-row[data-server='s-moved'] .sv-new-address input", `wss://relay.nolm.dev/m/new ${TOKEN}`);
    await page.click(".sv-row[data-server='s-moved'] button:text-is('Connect')");
    await page.waitForSelector(".sv-row[data-server='s-moved'] .sv-new-address .st-row-error");
    expect(sent.find((c) => c.cmd === "set_server_address")?.args).toEqual({ id: "s-moved", url: "wss://relay.nolm.dev/m/new" });
    expect(await page.textContent(".sv-row[data-server='s-moved'] .sv-new-address .st-row-error")).toBe("could not reach wss://rela••••: refused");
    await page.close();
  });

  it("says what Tailscale still needs, with each need's action", async () => {
    const { page, sent, push } = await open({
      get_remote_access: { on: true, tailscale: true, address: null, error: null, need: null },
      share_machines: { on: false },
      remote_access_fix: "https://login.example/a/1",
    });
    const need = ".sv-row[data-server='local'] .sv-need";
    // Starting, before any need is known.
    await page.waitForSelector(".sv-row[data-server='local'] .sv-progress:text-is('Starting remote access')");
    const cases: [unknown, string, string | null, string | null][] = [
      [{ kind: "install", fix: true }, "Tailscale isn't installed", "Install Tailscale", null],
      [{ kind: "install", fix: false }, "Tailscale isn't installed", "Download", null],
      [{ kind: "start", fix: true }, "Tailscale isn't running", "Start Tailscale", null],
      [{ kind: "start", fix: false }, "Tailscale isn't running", null, null],
      [{ kind: "sign_in", fix: false, url: "https://login.example/s" }, "Signed out of Tailscale", "Sign in", null],
      [{ kind: "sign_in", fix: false }, "Signed out of Tailscale", null, "sudo tailscale set --operator=$USER && sudo tailscale up"],
      [{ kind: "https" }, "HTTPS certificates are off for this tailnet", "Turn on", null],
      [{ kind: "operator", user: "deploy" }, "Nolm can't run tailscale serve", null, "sudo tailscale set --operator=deploy"],
      [{ kind: "taken", target: "http://127.0.0.1:3000" }, "Tailscale already serves http://127.0.0.1:3000", null, "tailscale serve --https=443 off"],
    ];
    for (const [what, title, action, command] of cases) {
      push("remote_access_changed", { on: true, tailscale: true, address: null, error: null, need: what });
      await page.waitForSelector(`${need}[data-need='${(what as { kind: string }).kind}'] .sv-need-title:text-is(${JSON.stringify(title)})`);
      const buttons = await page.$$eval(`${need} button.st-button`, (els) => els.map((e) => e.textContent));
      expect(buttons).toEqual(action ? [action] : []);
      const code = await page.$$eval(`${need} .st-copy code`, (els) => els.map((e) => e.textContent));
      expect(code).toEqual(command ? [command] : []);
      expect(await page.locator(`${need} button:text-is('Tailscale setup guide')`).count()).toBe(1);
    }
    await shootInBothModes(page, "servers-tailscale-need");
    // A repair opens what the machine answered.
    push("remote_access_changed", { on: true, tailscale: true, address: null, error: null, need: { kind: "install", fix: true } });
    await page.click(`${need} button:text-is('Install Tailscale')`);
    await until(async () => (await opened(page)).length > 0, "the repair's page");
    expect(await opened(page)).toEqual(["https://login.example/a/1"]);
    expect(sent.some((c) => c.cmd === "remote_access_fix")).toBe(true);
    await page.close();
  });
});
