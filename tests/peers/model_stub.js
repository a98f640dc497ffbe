// A scriptable model provider for tests: OpenAI-style chat completions
// (also under an Azure deployment path) and Anthropic-style Messages, each
// answered as one JSON document or as a server-sent-event stream, with tool
// calls, error statuses with Retry-After, and a slow drip. It records every
// request. Only 127.0.0.1 is served.
//
//   node model_stub.js [port [cert.pem key.pem]]
//                                 prints {"port": N} once it listens; with a
//                                 certificate and key it serves HTTPS
//
// Control routes:
//   POST /_stub/script   body: an array of replies, used first-in first-out;
//                        when the queue is empty the default reply is used
//   POST /_stub/default  body: one reply used whenever the queue is empty
//   GET  /_stub/requests the recorded requests (method, path, headers, body,
//                        and aborted: true when the caller hung up first)
//   POST /_stub/release  answers the replies held so far
//   POST /_stub/reset    empties the queue and the record, and answers the
//                        replies held
//
// A reply: {status, headers, rawBody, text, chunks (text pieces), toolCalls
// [{id, name, arguments}], finishReason, usage ({prompt, completion} or
// false), hold (true: no head until /_stub/release, so a test that needs a
// model call still out when something else happens need not guess how long
// that takes), delayMs (before the head), dripMs (between stream events),
// streamError ({type, message}, sent after the text), thinking (text),
// dropAfterMs (close the socket mid-stream after that long), stampCount
// (that many pieces, each "@<send time in ms> "), endEarly (a stream ends
// cleanly after its content: no finish reason, no [DONE], no message_stop)}.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

let queue = [];
let fallback = null;
const record = [];
let held = [];

function releaseHeld() {
  const waiting = held;
  held = [];
  for (const resolve of waiting) resolve();
}

function nextReply() {
  if (queue.length > 0) return queue.shift();
  return fallback;
}

function lastUserText(messages) {
  for (let i = (messages || []).length - 1; i >= 0; --i) {
    const m = messages[i];
    if (m.role !== 'user') continue;
    if (typeof m.content === 'string') return m.content;
    if (Array.isArray(m.content)) {
      const texts = m.content.filter((b) => b && b.type === 'text').map((b) => b.text);
      if (texts.length) return texts[texts.length - 1];
    }
  }
  return '';
}

function pieces(reply, text) {
  if (Array.isArray(reply.chunks)) return reply.chunks;
  if (reply.stampCount) return Array.from({length: reply.stampCount}, () => STAMP);
  const out = [];
  for (let i = 0; i < text.length; i += 8) out.push(text.slice(i, i + 8));
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A piece written as STAMP is sent with the wall-clock time (ms since 1970,
// with a fraction) at which it leaves the stub, so a client can measure how
// long each piece took to reach it.
const STAMP = '\u0000stamp\u0000';
const {performance} = require('perf_hooks');

async function sendEvents(res, reply, events) {
  res.writeHead(200, Object.assign({'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache'}, reply.headers || {}));
  const started = Date.now();
  for (const e of events) {
    if (reply.dropAfterMs !== undefined && Date.now() - started >= reply.dropAfterMs) {
      res.socket.destroy();
      return;
    }
    if (res.destroyed || res.writableEnded) return;
    res.write(e.split(JSON.stringify(STAMP).slice(1, -1)).join('@' + (performance.timeOrigin + performance.now()).toFixed(3) + ' '));
    if (reply.dripMs) await sleep(reply.dripMs);
  }
  res.end();
}

function openAiEvents(reply, text, model) {
  const events = [];
  const chunk = (obj) => `data: ${JSON.stringify(obj)}\n\n`;
  const base = {id: 'chatcmpl-stub', object: 'chat.completion.chunk', created: 1, model};
  events.push(chunk(Object.assign({}, base, {choices: [{index: 0, delta: {role: 'assistant', content: ''}, finish_reason: null}]})));
  for (const p of pieces(reply, text))
    events.push(chunk(Object.assign({}, base, {choices: [{index: 0, delta: {content: p}, finish_reason: null}]})));
  (reply.toolCalls || []).forEach((c, index) => {
    const args = c.arguments || '{}';
    events.push(chunk(Object.assign({}, base, {choices: [{index: 0, delta: {tool_calls: [{index, id: c.id, type: 'function', function: {name: c.name, arguments: ''}}]}, finish_reason: null}]})));
    for (let i = 0; i < args.length; i += 5)
      events.push(chunk(Object.assign({}, base, {choices: [{index: 0, delta: {tool_calls: [{index, function: {arguments: args.slice(i, i + 5)}}]}, finish_reason: null}]})));
  });
  if (reply.streamError) events.push(chunk({error: {message: reply.streamError.message, type: reply.streamError.type}}));
  if (reply.endEarly) return events;
  const finish = reply.finishReason || ((reply.toolCalls || []).length ? 'tool_calls' : 'stop');
  events.push(chunk(Object.assign({}, base, {choices: [{index: 0, delta: {}, finish_reason: finish}]})));
  if (reply.usage !== false) {
    const u = reply.usage || {prompt: 11, completion: 7};
    events.push(chunk(Object.assign({}, base, {choices: [], usage: {prompt_tokens: u.prompt, completion_tokens: u.completion, total_tokens: u.prompt + u.completion}})));
  }
  events.push('data: [DONE]\n\n');
  return events;
}

function openAiBody(reply, text, model) {
  const calls = (reply.toolCalls || []).map((c) => ({id: c.id, type: 'function', function: {name: c.name, arguments: c.arguments || '{}'}}));
  const message = {role: 'assistant', content: calls.length && !text ? null : text, refusal: null};
  if (calls.length) message.tool_calls = calls;
  const body = {id: 'chatcmpl-stub', object: 'chat.completion', created: 1, model,
    choices: [{index: 0, message, logprobs: null, finish_reason: reply.finishReason || (calls.length ? 'tool_calls' : 'stop')}]};
  if (reply.usage !== false) {
    const u = reply.usage || {prompt: 11, completion: 7};
    body.usage = {prompt_tokens: u.prompt, completion_tokens: u.completion, total_tokens: u.prompt + u.completion};
  }
  return body;
}

function anthropicContent(reply, text) {
  const content = [];
  if (reply.thinking) content.push({type: 'thinking', thinking: reply.thinking, signature: 'sig-stub'});
  if (text) content.push({type: 'text', text});
  for (const c of reply.toolCalls || []) content.push({type: 'tool_use', id: c.id, name: c.name, input: JSON.parse(c.arguments || '{}')});
  return content;
}

function anthropicBody(reply, text, model) {
  const u = reply.usage === false ? null : (reply.usage || {prompt: 11, completion: 7});
  const body = {id: 'msg_stub', type: 'message', role: 'assistant', model, content: anthropicContent(reply, text),
    stop_reason: reply.finishReason || ((reply.toolCalls || []).length ? 'tool_use' : 'end_turn'), stop_sequence: null};
  if (u) body.usage = {input_tokens: u.prompt, output_tokens: u.completion};
  return body;
}

function anthropicEvents(reply, text, model) {
  const ev = (type, obj) => `event: ${type}\ndata: ${JSON.stringify(Object.assign({type}, obj))}\n\n`;
  const u = reply.usage === false ? null : (reply.usage || {prompt: 11, completion: 7});
  const events = [];
  const message = {id: 'msg_stub', type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null};
  if (u) message.usage = {input_tokens: u.prompt, output_tokens: 1};
  events.push(ev('message_start', {message}));
  events.push(ev('ping', {}));
  let index = 0;
  if (reply.thinking) {
    events.push(ev('content_block_start', {index, content_block: {type: 'thinking', thinking: ''}}));
    events.push(ev('content_block_delta', {index, delta: {type: 'thinking_delta', thinking: reply.thinking}}));
    events.push(ev('content_block_delta', {index, delta: {type: 'signature_delta', signature: 'sig-stub'}}));
    events.push(ev('content_block_stop', {index}));
    index++;
  }
  if (text || !(reply.toolCalls || []).length) {
    events.push(ev('content_block_start', {index, content_block: {type: 'text', text: ''}}));
    for (const p of pieces(reply, text)) events.push(ev('content_block_delta', {index, delta: {type: 'text_delta', text: p}}));
    events.push(ev('content_block_stop', {index}));
    index++;
  }
  if (reply.streamError) {
    events.push(ev('error', {error: {type: reply.streamError.type, message: reply.streamError.message}}));
    return events;
  }
  for (const c of reply.toolCalls || []) {
    const args = c.arguments || '{}';
    events.push(ev('content_block_start', {index, content_block: {type: 'tool_use', id: c.id, name: c.name, input: {}}}));
    for (let i = 0; i < args.length; i += 5)
      events.push(ev('content_block_delta', {index, delta: {type: 'input_json_delta', partial_json: args.slice(i, i + 5)}}));
    events.push(ev('content_block_stop', {index}));
    index++;
  }
  if (reply.endEarly) return events;
  const delta = {delta: {stop_reason: reply.finishReason || ((reply.toolCalls || []).length ? 'tool_use' : 'end_turn'), stop_sequence: null}};
  if (u) delta.usage = {output_tokens: u.completion};
  events.push(ev('message_delta', delta));
  events.push(ev('message_stop', {}));
  return events;
}

async function answer(req, res, style, body) {
  const reply = nextReply() || {};
  if (reply.hold) await new Promise((resolve) => held.push(resolve));
  if (reply.delayMs) await sleep(reply.delayMs);
  if (res.destroyed) return;
  const status = reply.status || 200;
  if (status !== 200 || reply.rawBody !== undefined) {
    const headers = Object.assign({'Content-Type': 'application/json'}, reply.headers || {});
    res.writeHead(status, headers);
    res.end(reply.rawBody !== undefined ? reply.rawBody : JSON.stringify({error: {message: `stub status ${status}`, type: 'stub_error'}}));
    return;
  }
  const model = body.model || 'stub-deployment';
  const text = reply.text !== undefined ? reply.text : `stub reply: ${lastUserText(body.messages)}`;
  if (style === 'anthropic') {
    if (body.stream) return sendEvents(res, reply, anthropicEvents(reply, text, model));
    res.writeHead(200, Object.assign({'Content-Type': 'application/json'}, reply.headers || {}));
    return res.end(JSON.stringify(anthropicBody(reply, text, model)));
  }
  if (body.stream) return sendEvents(res, reply, openAiEvents(reply, text, model));
  res.writeHead(200, Object.assign({'Content-Type': 'application/json'}, reply.headers || {}));
  res.end(JSON.stringify(openAiBody(reply, text, model)));
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

const handler = async (req, res) => {
  const raw = await readBody(req);
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/_stub/script' && req.method === 'POST') {
    queue = queue.concat(JSON.parse(raw));
    return res.end('{}');
  }
  if (url.pathname === '/_stub/default' && req.method === 'POST') {
    fallback = JSON.parse(raw);
    return res.end('{}');
  }
  if (url.pathname === '/_stub/requests') {
    const text = JSON.stringify(record);
    res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text)});
    return res.end(text);
  }
  if (url.pathname === '/_stub/release' && req.method === 'POST') {
    releaseHeld();
    return res.end('{}');
  }
  if (url.pathname === '/_stub/reset') {
    queue = [];
    fallback = null;
    record.length = 0;
    releaseHeld();
    return res.end('{}');
  }
  let body = {};
  try { body = JSON.parse(raw || '{}'); } catch (e) { body = {}; }
  const entry = {method: req.method, path: req.url, headers: req.headers, body: raw};
  record.push(entry);
  // A caller that hangs up before the reply is complete is marked, so a test
  // can see that a cancelled chat really stopped the model call.
  res.on('close', () => { if (!res.writableFinished) entry.aborted = true; });
  if (req.method !== 'POST') { res.writeHead(405); return res.end(); }
  if (/\/messages$/.test(url.pathname)) return answer(req, res, 'anthropic', body);
  if (/\/chat\/completions$/.test(url.pathname)) return answer(req, res, 'openai', body);
  res.writeHead(404, {'Content-Type': 'application/json'});
  res.end(JSON.stringify({error: {message: 'no such route', type: 'not_found'}}));
};

const server = process.argv[4]
  ? https.createServer({cert: fs.readFileSync(process.argv[3]), key: fs.readFileSync(process.argv[4])}, handler)
  : http.createServer(handler);

server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({port: server.address().port}) + '\n');
});
