// The start command prints the address that opens the page with its token.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterAll, expect, it } from "vitest";
import { appPath, newHome, openBrowser, removeHome, repoRoot } from "./harness";

const home = newHome();
// Installers ahead of the real ones on PATH: each call leaves a mark. Setup
// ran before the suite, so none may be called.
const installers = mkdtempSync(join(tmpdir(), "nolm-start-installers-"));
const marks = join(installers, "called");
for (const name of ["apt-get", "npm", "dpkg-query"]) {
  writeFileSync(join(installers, name), `#!/bin/sh\necho "${name} $*" >> '${marks}'\nexit 1\n`, { mode: 0o755 });
}
let startPid: number | undefined;
afterAll(() => {
  // Its own process group: the server it started goes with it.
  if (startPid) {
    try {
      process.kill(-startPid, "SIGKILL");
    } catch {}
  }
  removeHome(home);
  rmSync(installers, { recursive: true, force: true });
});

it("prints http://127.0.0.1:PORT/?token=…&server=ws://127.0.0.1:PORT, which opens the page", async () => {
  const start = spawn("setpriv", ["--pdeathsig", "SIGTERM", join(repoRoot, "scripts/start")], {
    env: {
      ...process.env,
      PATH: `${installers}:${process.env.PATH ?? ""}`,
      NOLM_HOME: home,
      NOLM_BUILD_DIR: dirname(dirname(appPath())),
      NOLM_SETUP_DONE: "1",
    },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  startPid = start.pid;
  let out = "";
  const line = await new Promise<string>((resolve, reject) => {
    start.stdout!.on("data", (chunk) => {
      out += chunk.toString();
      const m = /^Open (\S+)$/m.exec(out);
      if (m) resolve(m[1]);
    });
    start.once("exit", () => reject(new Error(`start ended: ${out}`)));
  });
  const port = readFileSync(join(home, "serve-port"), "utf8").split("\n")[0];
  const token = readFileSync(join(home, "serve-token"), "utf8").trim();
  expect(line).toBe(`http://127.0.0.1:${port}/?token=${token}&server=ws://127.0.0.1:${port}`);
  const browser = await openBrowser();
  const page = await browser.newPage();
  await page.goto(line);
  await page.waitForSelector("[data-connection='open']");
  await browser.close();
  const ended = new Promise<number | null>((resolve) => start.once("exit", (code) => resolve(code)));
  start.kill("SIGINT");
  expect(await ended).toBe(0);
  startPid = undefined;
  expect(existsSync(marks) ? readFileSync(marks, "utf8") : "").toBe("");
}, 240000);
