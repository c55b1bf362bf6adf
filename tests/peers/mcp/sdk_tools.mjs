// The official SDK's MCP client calling tools of a Nolm endpoint with a
// bearer token: lists the tools, then makes each call of the JSON array in
// order. Prints one JSON line: the tool names and each call's result.
//
// node sdk_tools.mjs <endpoint url> <access token> <file of the calls: [{name, arguments}]>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { readFileSync } from "node:fs";

const [endpoint, token, callsFile] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "nolm-tools-test", version: "1.0.0" });
await client.connect(transport);
const listed = await client.listTools();
const results = [];
for (const call of JSON.parse(readFileSync(callsFile, "utf8"))) {
  // The waits take up to 50 seconds.
  results.push(await client.callTool({ name: call.name, arguments: call.arguments }, undefined,
                                     { timeout: 120000 }));
}
console.log(JSON.stringify({ tools: listed.tools.map((tool) => tool.name), results }));
await client.close();
