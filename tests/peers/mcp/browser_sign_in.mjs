// Debian's Chromium (driven by the web tests' playwright-core) on the
// sign-in page: it opens the authorisation address, the code is typed into
// the field and the form sent; prints the address the browser is sent back
// to.
//
// node browser_sign_in.mjs <authorize url> <pairing code> <redirect prefix>
import { createRequire } from "node:module";

const require = createRequire(new URL("../../../web/package.json", import.meta.url));
const { chromium } = require("playwright-core");
const [authorizeUrl, code, redirectPrefix] = process.argv.slice(2);

const browser = await chromium.launch({
  executablePath: process.env.NOLM_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-sync"],
});
try {
  const page = await browser.newPage();
  await page.goto(authorizeUrl);
  const heading = await page.textContent("h1");
  await page.locator('input[name="pairing_code"]').pressSequentially(code.toLowerCase());
  // Nothing listens at the redirect address: the request the browser makes
  // there is what is looked at.
  const back = page.waitForEvent("request", (r) => r.url().startsWith(redirectPrefix));
  await page.click('button[type="submit"]');
  const returned = (await back).url();
  console.log(JSON.stringify({ heading, returned }));
} finally {
  await browser.close();
}
