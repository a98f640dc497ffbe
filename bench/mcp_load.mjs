// Drives an MCP Streamable-HTTP endpoint: opens `sessions` sessions, then
// for each of ping, tools/list and tools/call keeps one request in flight
// per session for `seconds` and counts the answers. Prints one JSON line of
// requests per second. Plain fetch with keep-alive, so the figure is the
// server's, not a client library's.
//
//   node mcp_load.mjs <url> <bearers, comma-separated, or -> <tool> <argumentsJson> [sessions] [seconds] [clients]
//
// Sessions take the keys in turn: the gateway lets one key have 8 tool
// calls in flight, so 16 sessions need two keys. With `clients` above 1 the
// sessions are spread over that many client processes that run each phase
// at the same time: one Node process answers only so many requests a second
// itself, and a client that is the bottleneck measures the client.
//
// Each phase first runs its method uncounted for MCP_LOAD_WARMUP_MS (default
// 1000): a client process compiles its request path while it runs it, and a
// count that takes that in measures the client's start, the more so the
// quicker the server.
import { fork } from 'node:child_process';

const [url, bearer, tool, argumentsJson, sessionsArg, secondsArg, clientsArg] = process.argv.slice(2);
const sessions = Number(sessionsArg ?? 16);
const seconds = Number(secondsArg ?? 3);
const clients = Math.max(1, Math.min(Number(clientsArg ?? 1), sessions));
const worker = process.env.MCP_LOAD_WORKER ? Number(process.env.MCP_LOAD_WORKER) : null;
const base = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
const keys = bearer && bearer !== '-' ? bearer.split(',') : [];
const withKey = (i) => (keys.length ? { ...base, Authorization: `Bearer ${keys[i % keys.length]}` } : base);
let phases = [['ping', {}], ['tools/list', {}]];
if (tool) phases.push(['tools/call', { name: tool, arguments: JSON.parse(argumentsJson || '{}') }]);
// MCP_LOAD_METHODS (comma-separated) measures only those methods, so a
// caller can take turns with another server method by method.
if (process.env.MCP_LOAD_METHODS) {
    const only = process.env.MCP_LOAD_METHODS.split(',');
    phases = phases.filter(([method]) => only.includes(method));
}
const names = { ping: 'ping', 'tools/list': 'toolsList', 'tools/call': 'toolsCall' };
const warmup = Number(process.env.MCP_LOAD_WARMUP_MS ?? 1000);
// Phase i is counted from start + i * gap for `seconds`, after its warm-up.
const gap = seconds * 1000 + warmup;

if (clients > 1 && worker === null) {
    const children = [];
    for (let w = 0; w < clients; w++)
        children.push(fork(process.argv[1], process.argv.slice(2), { env: { ...process.env, MCP_LOAD_WORKER: String(w) } }));
    const ready = children.map((c) => new Promise((resolve, reject) => {
        c.once('message', resolve);
        c.once('exit', (code) => code && reject(new Error(`client exited with ${code}`)));
    }));
    await Promise.all(ready);
    const done = children.map((c) => new Promise((resolve) => c.once('message', resolve)));
    const start = Date.now() + 300 + warmup;
    for (const c of children) c.send({ start });
    const counts = await Promise.all(done);
    const result = { sessions, clients };
    for (const [method] of phases) result[names[method]] = Math.round(counts.reduce((a, c) => a + c[method], 0) / seconds);
    if (!tool) result.toolsCall = null;
    console.log(JSON.stringify(result));
    process.exit(0);
}

// An SDK server may answer any request as an event stream; take its one message.
async function rpc(headers, body) {
    const reply = await fetch(url, { method: 'POST', headers, body: JSON.stringify(body) });
    const text = await reply.text();
    if (!reply.ok) throw new Error(`${body.method}: HTTP ${reply.status} ${text.slice(0, 200)}`);
    const data = text.startsWith('{') ? text : text.split('\n').find((l) => l.startsWith('data: '))?.slice(6);
    return { reply, message: data ? JSON.parse(data) : null };
}

const open = [];
for (let i = worker ?? 0; i < sessions; i += worker === null ? 1 : clients) {
    const { reply } = await rpc(withKey(i), {
        jsonrpc: '2.0', id: 0, method: 'initialize',
        params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
    });
    const headers = { ...withKey(i), 'Mcp-Session-Id': reply.headers.get('mcp-session-id'), 'MCP-Protocol-Version': '2025-11-25' };
    await fetch(url, { method: 'POST', headers, body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) });
    open.push(headers);
}

// Counts the answers from `from` for `seconds`; until `from`, the same
// requests warm the client up uncounted.
async function measure(method, params, from = Date.now() + warmup) {
    let count = 0;
    let id = 0;
    const until = from + seconds * 1000;
    await Promise.all(open.map(async (headers) => {
        while (Date.now() < until) {
            const counted = Date.now() >= from;
            const { message } = await rpc(headers, { jsonrpc: '2.0', id: ++id, method, params });
            if (!message || message.error || message.result?.isError) throw new Error(`${method}: ${JSON.stringify(message)}`);
            if (counted) count++;
        }
    }));
    return count;
}

if (worker !== null) {
    process.send({ ready: true });
    const { start } = await new Promise((resolve) => process.once('message', resolve));
    const counts = {};
    for (const [i, [method, params]] of phases.entries()) counts[method] = await measure(method, params, start + i * gap);
    for (const headers of open) await fetch(url, { method: 'DELETE', headers });
    process.send(counts);
    process.exit(0);
}

const result = { sessions };
for (const [method, params] of phases) result[names[method]] = Math.round((await measure(method, params)) / seconds);
if (!tool) result.toolsCall = null;
for (const headers of open) await fetch(url, { method: 'DELETE', headers });
console.log(JSON.stringify(result));
