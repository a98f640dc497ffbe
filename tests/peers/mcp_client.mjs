// An outside MCP client built on the official SDK: connects over Streamable
// HTTP with an API key, asks for what the test names, and prints one JSON
// line with what it saw. The SDK is looked up in MCP_SDK_ROOT (a
// node_modules folder) when set, else beside this script.
//
//   node mcp_client.mjs <url> <key> [<tool> <argumentsJson | tag:PATH>]
//
// With tag:PATH the arguments are made from the tool's own input schema: its
// first property that takes a list of strings gets [PATH], else its first
// string property gets PATH.
// It initializes, lists tools, prompts and resources, reads the tag tree
// root, calls the tool when one is named (over SSE when the server streams
// it), gets a prompt, and ends the session with DELETE.
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = process.env.MCP_SDK_ROOT || path.join(here, 'node_modules');
const sdk = (p) => import(pathToFileURL(path.join(root, '@modelcontextprotocol/sdk/dist/esm', p)).href);

const [url, key, tool, argumentsJson] = process.argv.slice(2);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const { LATEST_PROTOCOL_VERSION } = await sdk('types.js');

const seen = { latest: LATEST_PROTOCOL_VERSION, contentTypes: [] };
const fetchAndNote = async (input, init) => {
    const reply = await fetch(input, init);
    seen.contentTypes.push(`${init?.method ?? 'GET'} ${reply.status} ${reply.headers.get('content-type') ?? ''}`);
    return reply;
};
const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${key}` } },
    fetch: fetchAndNote,
});
const client = new Client({ name: 'kordo-test-client', version: '1.0.0' });
try {
    await client.connect(transport);
    seen.sessionId = transport.sessionId;
    seen.protocolVersion = transport.protocolVersion;
    seen.server = client.getServerVersion();
    seen.tools = (await client.listTools()).tools;
    seen.prompts = (await client.listPrompts()).prompts;
    seen.resources = (await client.listResources()).resources;
    seen.templates = (await client.listResourceTemplates()).resourceTemplates;
    seen.root = await client.readResource({ uri: 'arvane://tags' }).catch((e) => ({ error: String(e.message ?? e) }));
    if (tool) {
        let args = {};
        if (argumentsJson?.startsWith('tag:')) {
            const tagPath = argumentsJson.slice(4);
            const props = seen.tools.find((t) => t.name === tool)?.inputSchema?.properties ?? {};
            const list = Object.keys(props).find((k) => props[k].type === 'array');
            const text = Object.keys(props).find((k) => props[k].type === 'string');
            if (list) args[list] = [tagPath];
            else if (text) args[text] = tagPath;
        } else {
            args = JSON.parse(argumentsJson || '{}');
        }
        seen.callArguments = args;
        seen.call = await client.callTool({ name: tool, arguments: args });
    }
    seen.prompt = await client
        .getPrompt({ name: 'commissioning_sweep', arguments: { folder: '[DEFAULT]Line1' } })
        .catch((e) => ({ error: String(e.message ?? e) }));
    seen.unknownTool = await client.callTool({ name: 'no_such_tool', arguments: {} }).catch((e) => ({ error: e.code }));
    await transport.terminateSession();
    seen.terminated = transport.sessionId === undefined;
    await client.close();
} catch (e) {
    seen.failure = `${e?.stack ?? e}${e?.cause ? `; cause: ${e.cause.stack ?? e.cause}` : ''}`;
}
console.log(JSON.stringify(seen));
