// The baseline for bench_mcp.sh: a Streamable-HTTP MCP server written with
// the official SDK, one transport per session as the SDK's own examples do,
// offering one read tool that answers a fixed tag value. Prints its port.
//
//   MCP_SDK_ROOT=<node_modules> node mcp_baseline_server.mjs
import http from 'node:http';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = process.env.MCP_SDK_ROOT || path.join(here, '../tests/peers/node_modules');
const sdk = (p) => import(pathToFileURL(path.join(root, '@modelcontextprotocol/sdk/dist/esm', p)).href);
const { McpServer } = await sdk('server/mcp.js');
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
const { z } = await import(pathToFileURL(path.join(root, 'zod/index.js')).href).catch(() => import(pathToFileURL(path.join(root, 'zod/lib/index.js')).href));

const transports = new Map();
function newServer() {
    const server = new McpServer({ name: 'baseline', version: '1.0.0' });
    server.registerTool('read_tags', { description: 'Reads tags.', inputSchema: { paths: z.array(z.string()) } },
        async ({ paths }) => {
            const value = { tags: paths.map((p) => ({ path: p, value: 42, quality: 'Good' })) };
            return { content: [{ type: 'text', text: JSON.stringify(value) }], structuredContent: value };
        });
    return server;
}

const httpServer = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : undefined;
    const id = req.headers['mcp-session-id'];
    let transport = id ? transports.get(id) : undefined;
    if (!transport) {
        if (body?.method !== 'initialize') { res.writeHead(404).end(); return; }
        transport = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            enableJsonResponse: true,
            onsessioninitialized: (sid) => transports.set(sid, transport),
        });
        transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
        await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
});
httpServer.keepAliveTimeout = 60000;
httpServer.listen(0, '127.0.0.1', () => console.log(`PORT ${httpServer.address().port}`));
