// An MCP client of the official SDK against a Nolm endpoint, starting from
// nothing but its address: the 401, discovery, registration, the sign-in
// page played as a browser would (its hidden fields posted back with the
// pairing code), the token exchange, then initialize, tools/list and one
// tools/call. Prints one JSON line with what it saw.
//
// node sdk_client.mjs <endpoint url> <pairing code> <tool> <arguments json>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { UnauthorizedError } from "@modelcontextprotocol/sdk/client/auth.js";

const [endpoint, pairingCode, tool, args] = process.argv.slice(2);
const redirectUrl = "http://127.0.0.1:4000/cb";
const seen = { statuses: [] };

let clientInformation;
let tokens;
let verifier;
let authorizationCode;

function hiddenFields(page) {
  const fields = new URLSearchParams();
  for (const match of page.matchAll(/<input type="hidden" name="([^"]*)" value="([^"]*)">/g)) {
    const unescape = (s) =>
      s.replaceAll("&quot;", '"').replaceAll("&#39;", "'").replaceAll("&lt;", "<")
        .replaceAll("&gt;", ">").replaceAll("&amp;", "&");
    fields.append(unescape(match[1]), unescape(match[2]));
  }
  return fields;
}

const provider = {
  get redirectUrl() { return redirectUrl; },
  get clientMetadata() {
    return { client_name: "SDK test client", redirect_uris: [redirectUrl],
             grant_types: ["authorization_code", "refresh_token"], response_types: ["code"],
             token_endpoint_auth_method: "none" };
  },
  state() { return "state-from-sdk"; },
  clientInformation() { return clientInformation; },
  saveClientInformation(info) { clientInformation = info; seen.registered = true; },
  tokens() { return tokens; },
  saveTokens(t) { tokens = t; seen.tokenType = t.token_type; },
  saveCodeVerifier(v) { verifier = v; },
  codeVerifier() { return verifier; },
  async redirectToAuthorization(url) {
    seen.authorizeQuery = Object.fromEntries(url.searchParams);
    const page = await fetch(url);
    seen.pageStatus = page.status;
    const fields = hiddenFields(await page.text());
    fields.append("pairing_code", pairingCode);
    const posted = await fetch(new URL("/oauth/authorize", url), {
      method: "POST", body: fields, redirect: "manual",
      headers: { "content-type": "application/x-www-form-urlencoded" },
    });
    seen.postStatus = posted.status;
    const location = new URL(posted.headers.get("location"));
    seen.returnedState = location.searchParams.get("state");
    authorizationCode = location.searchParams.get("code");
  },
};

async function connect() {
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), { authProvider: provider });
  const client = new Client({ name: "nolm-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

let client;
try {
  client = await connect();
} catch (error) {
  if (!(error instanceof UnauthorizedError)) throw error;
  seen.unauthorizedFirst = true;
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), { authProvider: provider });
  await transport.finishAuth(authorizationCode);
  client = await connect();
}
seen.server = client.getServerVersion();
seen.tools = (await client.listTools()).tools.map((t) => t.name);
seen.call = await client.callTool({ name: tool, arguments: JSON.parse(args) });
await client.close();
console.log(JSON.stringify(seen));
