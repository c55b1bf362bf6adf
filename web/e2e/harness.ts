// End-to-end harness: a real nolm-app headless server on a private data
// directory, and Debian's Chromium driven by playwright-core.
import { spawn, type ChildProcess } from "node:child_process";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../..");

export function appPath(): string {
  return process.env.NOLM_APP ?? join(repoRoot, "build/src/nolm-app");
}

export function chromiumPath(): string {
  if (process.env.NOLM_CHROMIUM) return process.env.NOLM_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(":")) {
    const candidate = join(dir, "chromium");
    if (dir && existsSync(candidate)) return candidate;
  }
  return "/usr/bin/chromium";
}

export interface ServeOptions {
  // An existing data directory (seeded by the test); a new one otherwise.
  home?: string;
  env?: Record<string, string>;
  // Runs the server in this network namespace (see NetNamespace).
  namespace?: NetNamespace;
  // Starts it without NOLM_NO_ANALYTICS, so the analytics switch is free.
  analytics?: boolean;
  // Lets the server make its welcome bot on the first bot listing; other
  // tests see a data directory whose first bot was made and removed.
  firstBot?: boolean;
}

export interface Served {
  home: string;
  port: number;
  token: string;
  // The address that the start command prints.
  address: string;
  process: ChildProcess;
  stderr: () => string;
  stop: (signal?: NodeJS.Signals) => Promise<void>;
}

export function newHome(): string {
  return mkdtempSync(join(tmpdir(), "nolm-web-e2e-"));
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function pageAddress(port: number, token: string): string {
  return `http://127.0.0.1:${port}/?token=${token}&server=ws://127.0.0.1:${port}`;
}

export interface FakeSite {
  // The origin to give the server as NOLM_SITE_URL.
  url: string;
  // The paths asked, in order.
  requests: string[];
  close: () => Promise<void>;
}

// The product website on loopback: `answer` serves each request (by default
// an empty changelog), always with the header that lets the page read it.
export async function startFakeSite(answer: (path: string, res: ServerResponse, req: IncomingMessage) => void = (_p, res) => res.end("[]")): Promise<FakeSite> {
  const requests: string[] = [];
  const server = createServer((req, res) => {
    requests.push(req.url ?? "");
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Content-Type", "application/json");
    answer(req.url ?? "", res, req);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  server.unref();
  const port = (server.address() as AddressInfo).port;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

// Pages of a server started without a site of its own read an empty
// changelog from here, so no test reaches the real website.
let quietSite: Promise<FakeSite> | null = null;
// Likewise the agents' release hosts that the page's update checks ask:
// nothing newer is published here.
let quietRegistry: Promise<FakeSite> | null = null;

// A folder of links to the system's own tools that a server and its fakes
// run, and to the `more` a test names (Debian's gh): a PATH of it finds
// none of the agents a developer installed in /usr/bin or /usr/local/bin.
export function systemToolsPath(dir: string, more: string[] = []): string {
  mkdirSync(dir, { recursive: true });
  const tools = [
    "sh",
    "bash",
    "env",
    "id",
    "sleep",
    "cat",
    "echo",
    "printf",
    "true",
    "false",
    "test",
    "kill",
    "mkdir",
    "rm",
    "touch",
    "ls",
    "cp",
    "mv",
    "ln",
    "chmod",
    "readlink",
    "grep",
    "sed",
    "awk",
    "head",
    "tail",
    "tr",
    "cut",
    "wc",
    "sort",
    "tee",
    "xargs",
    "date",
    "stat",
    "find",
    "mktemp",
    "dirname",
    "basename",
    "timeout",
    "git",
    "node",
    "python3",
    "setsid",
    "ps",
    "setpriv",
  ];
  for (const name of [...tools, ...more]) {
    const target = join("/usr/bin", name);
    if (existsSync(target) && !existsSync(join(dir, name))) symlinkSync(target, join(dir, name));
  }
  return dir;
}

// A PATH of `first` and the system's tools (and `more`), and a HOME whose
// login profile sets the same PATH: the server's lookups read the login
// shell's PATH too, which the system profile fills with /usr/bin and
// /usr/local/bin, where a developer's agents are.
export function noAgentsEnv(dir: string, first: string[] = [], more: string[] = []): { PATH: string; HOME: string } {
  const path = [...first, systemToolsPath(join(dir, "system-tools"), more)].join(":");
  const home = join(dir, "home");
  mkdirSync(home, { recursive: true });
  writeFileSync(join(home, ".profile"), `PATH="${path}"\n`);
  return { PATH: path, HOME: home };
}

// An empty folder in place of /usr/local/bin, where a system-wide npm puts
// the agents: a server finds only the agents its test gives it.
let noSystemPrograms: string | null = null;

// Starts the server and waits until its "serve-port" names this process.
export async function startServer(options: ServeOptions = {}): Promise<Served> {
  const home = options.home ?? newHome();
  if (!options.firstBot && !existsSync(join(home, "bots.json"))) {
    mkdirSync(join(home, "bots"), { recursive: true, mode: 0o700 });
    writeFileSync(join(home, "bots", ".nolm-bot-made"), "");
  }
  if (!options.env?.NOLM_SITE_URL) quietSite ??= startFakeSite();
  const site = options.env?.NOLM_SITE_URL ?? (await quietSite!).url;
  if (!options.env?.NOLM_AGENT_SOURCES)
    quietRegistry ??= startFakeSite((_p, res) => {
      res.statusCode = 404;
      res.end("{}");
    });
  const registry = options.env?.NOLM_AGENT_SOURCES ?? (await quietRegistry!).url;
  // The server ends with the test process that started it, however that ends.
  const serve = ["setpriv", "--pdeathsig", "SIGINT", appPath(), "--serve"];
  const [program, ...args] = options.namespace ? ["nsenter", `--net=/proc/${options.namespace.pid}/ns/net`, ...serve] : serve;
  noSystemPrograms ??= mkdtempSync(join(tmpdir(), "nolm-no-system-programs-"));
  const env: Record<string, string | undefined> = {
    ...process.env,
    NOLM_HOME: home,
    NOLM_NO_ANALYTICS: "1",
    NOLM_SITE_URL: site,
    NOLM_AGENT_SOURCES: registry,
    NOLM_SYSTEM_PROGRAMS: noSystemPrograms,
    ...options.env,
  };
  if (options.analytics) delete env.NOLM_NO_ANALYTICS;
  // A network of its own: the usual port is free there.
  if (options.namespace && !options.env?.NOLM_USUAL_PORT) delete env.NOLM_USUAL_PORT;
  const child = spawn(program, args, {
    env,
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  child.stderr!.on("data", (chunk) => (err += chunk.toString()));
  const exited = new Promise<void>((r) => child.once("exit", () => r()));
  // An upper bound: a loaded machine starts the program late.
  const deadline = Date.now() + 60000;
  const portFile = join(home, "serve-port");
  for (;;) {
    if (child.exitCode !== null) throw new Error(`nolm-app --serve exited: ${err}`);
    if (existsSync(portFile)) {
      const lines = readFileSync(portFile, "utf8").split("\n");
      // nsenter and setpriv run the program in their own process (no fork
      // for a network namespace).
      if (Number(lines[2]) === child.pid) {
        const port = Number(lines[0]);
        const token = readFileSync(join(home, "serve-token"), "utf8").trim();
        const stop = async (signal: NodeJS.Signals = "SIGINT") => {
          if (child.exitCode === null && child.signalCode === null) child.kill(signal);
          await Promise.race([exited, sleep(10000)]);
          if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
        };
        return { home, port, token, address: pageAddress(port, token), process: child, stderr: () => err, stop };
      }
    }
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error(`no serve-port in time: ${err}`);
    }
    await sleep(50);
  }
}

// A network namespace of its own with only loopback, held by a sleeping
// process; root only. Its ports are free whatever else runs on the machine.
export interface NetNamespace {
  pid: number;
  // A launcher that runs Chromium inside it.
  chromium: string;
  close: () => void;
}

export function canMakeNamespaces(): boolean {
  return process.getuid?.() === 0;
}

export async function newNamespace(): Promise<NetNamespace> {
  const holder = spawn("unshare", ["-n", "sh", "-c", "ip link set lo up && echo up && exec sleep 3600"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise<void>((resolve, reject) => {
    holder.stdout!.once("data", () => resolve());
    holder.once("exit", (code) => reject(new Error(`unshare ended with ${code}`)));
  });
  const dir = mkdtempSync(join(tmpdir(), "nolm-web-ns-"));
  const launcher = join(dir, "chromium");
  writeFileSync(launcher, `#!/bin/sh\nexec nsenter --net=/proc/${holder.pid}/ns/net ${chromiumPath()} "$@"\n`, { mode: 0o755 });
  return {
    pid: holder.pid!,
    chromium: launcher,
    close: () => {
      holder.kill("SIGKILL");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const webVersion = (JSON.parse(readFileSync(join(repoRoot, "web/package.json"), "utf8")) as { version: string }).version;

// A profile that has been through the onboarding and skipped the sign-in
// screen (and, when new, seen the running version's notes), as every test
// but those of the first run wants it.
export const ONBOARDED_PROFILE = `(() => {
  try {
    if (localStorage.getItem("nolm.onboarded") !== null || localStorage.getItem("nolm.signedIn") !== null) return;
    const fresh = localStorage.length === 0;
    localStorage.setItem("nolm.onboarded", "1");
    localStorage.setItem("nolm.signInSkipped", "1");
    if (fresh) localStorage.setItem("ulo.changelogSeen", ${JSON.stringify(JSON.stringify(webVersion))});
  } catch {
    // a page without storage
  }
})();`;

export async function markOnboarded(target: { addInitScript(script: string): Promise<unknown> }): Promise<void> {
  await target.addInitScript(ONBOARDED_PROFILE);
}

// `fresh`: profiles as a new user has them, onboarding and all.
export async function openBrowser(executablePath: string = chromiumPath(), options: { fresh?: boolean } = {}): Promise<Browser> {
  const browser = await launchBrowser(executablePath);
  if (options.fresh) return browser;
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    await markOnboarded(context);
    return context;
  };
  browser.newPage = async (...args) => {
    const context = await browser.newContext(...args);
    const page = await context.newPage();
    // the page's own context goes with it, as Playwright's newPage does
    page.once("close", () => void context.close().catch(() => {}));
    return page;
  };
  return browser;
}

function launchBrowser(executablePath: string): Promise<Browser> {
  return chromium.launch({
    executablePath,
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// Console errors and CSP refusals of a page, for tests that must see none.
export function watchPage(page: Page): { errors: string[] } {
  const errors: string[] = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  page.on("pageerror", (error) => errors.push(String(error)));
  return { errors };
}

export function removeHome(home: string): void {
  rmSync(home, { recursive: true, force: true });
}

export interface FakeGithub {
  // The variables that point the real gh at the host, signed in, with
  // `config` as gh's own folder.
  env: (config: string) => Record<string, string>;
  // The proxy's CONNECT targets, refused ones marked.
  connects: () => string[];
  // The host's state, and a change to it written whole.
  state: () => Record<string, any>;
  change: (edit: (state: Record<string, any>) => void) => void;
  stop: () => void;
}

// tests/peers/fake_github's host "ghe.test" in `dir`, holding `repos`
// (owner/name -> { prs: [...] }); the viewer is "ann".
export async function startFakeGithub(dir: string, repos: Record<string, unknown>): Promise<FakeGithub> {
  mkdirSync(dir, { recursive: true });
  const token = "ghe-test-token";
  writeFileSync(join(dir, "state.json"), JSON.stringify({ token, viewer: "ann", repos }));
  const host = spawn("python3", [join(repoRoot, "tests/peers/fake_github/fake_github.py"), dir], { stdio: "ignore" });
  const deadline = Date.now() + 30000;
  while (!existsSync(join(dir, "port"))) {
    if (host.exitCode !== null || Date.now() > deadline) throw new Error("the fake GitHub host did not start");
    await sleep(20);
  }
  const port = readFileSync(join(dir, "port"), "utf8").trim();
  return {
    env: (config) => {
      mkdirSync(config, { recursive: true });
      return {
        GH_HOST: "ghe.test",
        GH_ENTERPRISE_TOKEN: token,
        SSL_CERT_FILE: join(dir, "cert.pem"),
        HTTPS_PROXY: `http://127.0.0.1:${port}`,
        NO_PROXY: "127.0.0.1,localhost,::1",
        GH_CONFIG_DIR: config,
        GH_TOKEN: "",
        GITHUB_TOKEN: "",
      };
    },
    connects: () =>
      readFileSync(join(dir, "requests.jsonl"), "utf8")
        .split("\n")
        .filter((l) => l)
        .map((l) => JSON.parse(l) as { connect?: string; proxy?: string; refused?: boolean })
        .filter((r) => r.connect || r.proxy)
        .map((r) => (r.refused ? `refused ${r.connect ?? r.proxy}` : r.connect!)),
    state: () => JSON.parse(readFileSync(join(dir, "state.json"), "utf8")),
    change: (edit) => {
      const state = JSON.parse(readFileSync(join(dir, "state.json"), "utf8"));
      edit(state);
      writeFileSync(join(dir, "state.test.tmp"), JSON.stringify(state));
      renameSync(join(dir, "state.test.tmp"), join(dir, "state.json"));
    },
    stop: () => {
      host.kill("SIGKILL");
    },
  };
}

export interface FakeLinear {
  // The address to give the server as NOLM_LINEAR_URL.
  url: string;
  // The requests it took, in order.
  requests: () => Array<{ document: string | null; authorization: string | null }>;
  stop: () => void;
}

// tests/peers/fake_linear in `dir`, answering each document ("list", …) as
// `answers` script it.
export async function startFakeLinear(dir: string, answers: Record<string, unknown>): Promise<FakeLinear> {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "state.json"), JSON.stringify({ answers }));
  const peer = spawn("python3", [join(repoRoot, "tests/peers/fake_linear/fake_linear.py"), dir], { stdio: "ignore" });
  const deadline = Date.now() + 30000;
  while (!existsSync(join(dir, "port"))) {
    if (peer.exitCode !== null || Date.now() > deadline) throw new Error("the fake Linear did not start");
    await sleep(20);
  }
  const port = readFileSync(join(dir, "port"), "utf8").trim();
  return {
    url: `http://127.0.0.1:${port}/graphql`,
    requests: () =>
      existsSync(join(dir, "requests.jsonl"))
        ? readFileSync(join(dir, "requests.jsonl"), "utf8")
            .split("\n")
            .filter((l) => l)
            .map((l) => JSON.parse(l))
        : [],
    stop: () => {
      peer.kill("SIGKILL");
    },
  };
}
