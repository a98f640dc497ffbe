// Drives an MCP Streamable-HTTP endpoint: opens `sessions` sessions, then
// for each of ping, tools/list and tools/call keeps one request in flight
// per session for `seconds` and counts the answers. Prints one JSON line of
// requests per second. Plain fetch with keep-alive, so the figure is the
// server's, not a client library's.
//
//   node mcp_load.mjs <url> <bearers, comma-separated, or -> <tool> <argumentsJson> [sessions] [seconds]
//
// Sessions take the keys in turn: the gateway lets one key have 8 tool
// calls in flight, so 16 sessions need two keys.
const [url, bearer, tool, argumentsJson, sessionsArg, secondsArg] = process.argv.slice(2);
const sessions = Number(sessionsArg ?? 16);
const seconds = Number(secondsArg ?? 3);
const base = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
const keys = bearer && bearer !== '-' ? bearer.split(',') : [];
const withKey = (i) => (keys.length ? { ...base, Authorization: `Bearer ${keys[i % keys.length]}` } : base);

// An SDK server may answer any request as an event stream; take its one message.
async function rpc(headers, body) {
    const reply = await fetch(url, { method: 'POST', headers, body: JSON.stringify(body) });
    const text = await reply.text();
    if (!reply.ok) throw new Error(`${body.method}: HTTP ${reply.status} ${text.slice(0, 200)}`);
    const data = text.startsWith('{') ? text : text.split('\n').find((l) => l.startsWith('data: '))?.slice(6);
    return { reply, message: data ? JSON.parse(data) : null };
}

const open = [];
for (let i = 0; i < sessions; i++) {
    const { reply } = await rpc(withKey(i), {
        jsonrpc: '2.0', id: 0, method: 'initialize',
        params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
    });
    const headers = { ...withKey(i), 'Mcp-Session-Id': reply.headers.get('mcp-session-id'), 'MCP-Protocol-Version': '2025-11-25' };
    await fetch(url, { method: 'POST', headers, body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) });
    open.push(headers);
}

async function measure(method, params) {
    let count = 0;
    const until = Date.now() + seconds * 1000;
    await Promise.all(open.map(async (headers) => {
        while (Date.now() < until) {
            const { message } = await rpc(headers, { jsonrpc: '2.0', id: count + 1, method, params });
            if (!message || message.error || message.result?.isError) throw new Error(`${method}: ${JSON.stringify(message)}`);
            count++;
        }
    }));
    return Math.round(count / seconds);
}

const result = { sessions };
result.ping = await measure('ping', {});
result.toolsList = await measure('tools/list', {});
result.toolsCall = tool ? await measure('tools/call', { name: tool, arguments: JSON.parse(argumentsJson || '{}') }) : null;
for (const headers of open) await fetch(url, { method: 'DELETE', headers });
console.log(JSON.stringify(result));
