// Screenshots for a person to look at, taken only when NOLM_SHOTS names a
// folder: NOLM_SHOTS=/tmp/shots npm run e2e -- shots
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";
import { openBrowser, removeHome, startServer } from "./harness";
import { seedHome } from "./list_seed";

const out = process.env.NOLM_SHOTS;

it.skipIf(!out)("takes the frame with a seeded list in each theme", async () => {
  mkdirSync(out!, { recursive: true });
  const seeded = seedHome();
  const server = await startServer({ home: seeded.home });
  const browser = await openBrowser();
  for (const [theme, mode] of [
    ["default", "light"],
    ["default", "dark"],
    ["cobalt2", "light"],
    ["catppuccin", "dark"],
    ["gruvbox", "light"],
  ]) {
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    await page.goto(server.address);
    await page.evaluate(
      ([t, m]) => {
        localStorage.setItem("ulo.theme", t);
        localStorage.setItem("ulo.mode", m);
      },
      [theme, mode],
    );
    await page.reload();
    await page.waitForSelector("[data-connection='open']");
    await page.waitForTimeout(500);
    await page.screenshot({ path: join(out!, `${theme}-${mode}.png`) });
    await page.close();
  }
  await browser.close();
  await server.stop();
  removeHome(server.home);
  expect(true).toBe(true);
});
