// Debian's Chromium (driven by the web tests' playwright-core) opening the
// pairing page of a machine behind the fake relay: the relay's host name
// resolved to loopback, the test CA's key pinned. Prints the rows of the
// session list once the session asked for shows, or what the page said.
//
// node phone_page.mjs <page url> <relay host> <CA key's SPKI SHA-256, base64> <session id>
import { createRequire } from "node:module";

const require = createRequire(new URL("../../../web/package.json", import.meta.url));
const { chromium } = require("playwright-core");
const [pageUrl, host, spki, session] = process.argv.slice(2);

const browser = await chromium.launch({
  executablePath: process.env.NOLM_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: [
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-sync",
    `--host-resolver-rules=MAP ${host} 127.0.0.1`,
    `--ignore-certificate-errors-spki-list=${spki}`,
  ],
});
const seen = [];
try {
  const page = await browser.newPage();
  page.on("console", (m) => seen.push(`console ${m.type()}: ${m.text()}`));
  page.on("requestfailed", (r) => seen.push(`failed ${r.url()}: ${r.failure()?.errorText}`));
  const answer = await page.goto(pageUrl);
  const status = answer ? answer.status() : 0;
  await page.waitForSelector(`.sb-row[data-session="${session}"]`, { timeout: 120000 });
  const rows = await page.$$eval(".sb-row", (all) => all.map((r) => r.getAttribute("data-session")));
  console.log(JSON.stringify({ status, rows }));
} catch (error) {
  console.log(JSON.stringify({ error: String(error), seen: seen.slice(-20) }));
} finally {
  await browser.close();
}
