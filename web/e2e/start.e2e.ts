// The start command prints the address that opens the page with its token.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterAll, expect, it } from "vitest";
import { appPath, newHome, openBrowser, removeHome, repoRoot } from "./harness";

const home = newHome();
afterAll(() => removeHome(home));

it("prints http://127.0.0.1:PORT/?token=…&server=ws://127.0.0.1:PORT, which opens the page", async () => {
  const start = spawn(join(repoRoot, "scripts/start"), [], {
    env: { ...process.env, NOLM_HOME: home, NOLM_BUILD_DIR: dirname(dirname(appPath())) },
    stdio: ["ignore", "pipe", "pipe"],
  });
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
}, 240000);
