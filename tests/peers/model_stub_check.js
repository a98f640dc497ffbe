// Checks model_stub.js against the official npm clients `openai` and
// `@anthropic-ai/sdk`, so the stub speaks their real wire format: whole and
// streamed answers, tool calls, the Azure deployment route, thinking blocks
// and error statuses. Exits 0 when every check passes; prints what failed.
'use strict';
const {spawn} = require('child_process');
const path = require('path');
const assert = require('assert');

// Installed by `npm ci` in tests/peers; without them the check is skipped (77).
let OpenAI, AzureOpenAI, Anthropic;
try {
  OpenAI = require('openai');
  AzureOpenAI = OpenAI.AzureOpenAI;
  Anthropic = require('@anthropic-ai/sdk');
} catch (e) {
  console.log('skipped: the npm clients openai and @anthropic-ai/sdk are not installed');
  process.exit(77);
}

async function startStub() {
  const child = spawn(process.execPath, [path.join(__dirname, 'model_stub.js')], {stdio: ['ignore', 'pipe', 'inherit']});
  const line = await new Promise((resolve, reject) => {
    child.stdout.once('data', (d) => resolve(d.toString()));
    child.once('exit', () => reject(new Error('stub exited')));
  });
  return {child, port: JSON.parse(line).port};
}

async function control(port, route, body) {
  const res = await fetch(`http://127.0.0.1:${port}/_stub/${route}`, {method: body === undefined ? 'GET' : 'POST', body: body === undefined ? undefined : JSON.stringify(body)});
  return res.json();
}

async function main() {
  const {child, port} = await startStub();
  const base = `http://127.0.0.1:${port}`;
  try {
    const openai = new OpenAI({apiKey: 'sk-check', baseURL: `${base}/v1`, maxRetries: 0});
    await control(port, 'script', [{text: 'Tank 4 is fine.', usage: {prompt: 12, completion: 4}}]);
    const whole = await openai.chat.completions.create({model: 'm', messages: [{role: 'user', content: 'hi'}]});
    assert.strictEqual(whole.choices[0].message.content, 'Tank 4 is fine.');
    assert.strictEqual(whole.usage.prompt_tokens, 12);

    await control(port, 'script', [{text: 'abc', chunks: ['a', 'b', 'c'], toolCalls: [{id: 'call_1', name: 'read_tag', arguments: '{"path":"[DEFAULT]T4"}'}]}]);
    const stream = await openai.chat.completions.create({model: 'm', messages: [{role: 'user', content: 'hi'}], stream: true, stream_options: {include_usage: true}});
    let text = '';
    const calls = {};
    let usage = null;
    for await (const chunk of stream) {
      if (chunk.usage) usage = chunk.usage;
      const delta = chunk.choices[0] && chunk.choices[0].delta;
      if (!delta) continue;
      if (delta.content) text += delta.content;
      for (const c of delta.tool_calls || []) {
        calls[c.index] = calls[c.index] || {id: '', name: '', args: ''};
        if (c.id) calls[c.index].id = c.id;
        if (c.function && c.function.name) calls[c.index].name += c.function.name;
        if (c.function && c.function.arguments) calls[c.index].args += c.function.arguments;
      }
    }
    assert.strictEqual(text, 'abc');
    assert.deepStrictEqual(JSON.parse(calls[0].args), {path: '[DEFAULT]T4'});
    assert.strictEqual(calls[0].name, 'read_tag');
    assert.ok(usage && usage.completion_tokens === 7);

    await control(port, 'script', [{status: 429, headers: {'Retry-After': '3'}}]);
    await assert.rejects(openai.chat.completions.create({model: 'm', messages: [{role: 'user', content: 'hi'}]}),
      (e) => e.status === 429 && e.headers.get('retry-after') === '3');

    const azure = new AzureOpenAI({apiKey: 'az-check', endpoint: base, apiVersion: '2024-06-01', deployment: 'dep1', maxRetries: 0});
    const viaAzure = await azure.chat.completions.create({model: 'dep1', messages: [{role: 'user', content: 'azure?'}]});
    assert.strictEqual(viaAzure.choices[0].message.content, 'stub reply: azure?');
    const recorded = await control(port, 'requests');
    const last = recorded[recorded.length - 1];
    assert.strictEqual(last.path, '/openai/deployments/dep1/chat/completions?api-version=2024-06-01');
    assert.strictEqual(last.headers['api-key'], 'az-check');

    const anthropic = new Anthropic({apiKey: 'ant-check', baseURL: base, maxRetries: 0});
    await control(port, 'script', [{text: 'Hello', thinking: 'hmm', toolCalls: [{id: 'tu_1', name: 'read_tag', arguments: '{"path":"x"}'}]}]);
    const message = await anthropic.messages.create({model: 'c', max_tokens: 64, messages: [{role: 'user', content: 'hi'}]});
    assert.deepStrictEqual(message.content.map((b) => b.type), ['thinking', 'text', 'tool_use']);
    assert.deepStrictEqual(message.content[2].input, {path: 'x'});
    assert.strictEqual(message.stop_reason, 'tool_use');

    await control(port, 'script', [{text: 'Hello', chunks: ['Hel', 'lo'], thinking: 'hmm', toolCalls: [{id: 'tu_2', name: 'read_tag', arguments: '{"path":"y"}'}]}]);
    const streamed = anthropic.messages.stream({model: 'c', max_tokens: 64, messages: [{role: 'user', content: 'hi'}]});
    const pieces = [];
    streamed.on('text', (t) => pieces.push(t));
    const final = await streamed.finalMessage();
    assert.deepStrictEqual(pieces, ['Hel', 'lo']);
    assert.deepStrictEqual(final.content.map((b) => b.type), ['thinking', 'text', 'tool_use']);
    assert.deepStrictEqual(final.content[2].input, {path: 'y'});
    assert.strictEqual(final.usage.output_tokens, 7);

    await control(port, 'script', [{streamError: {type: 'overloaded_error', message: 'busy'}, text: ''}]);
    const failing = anthropic.messages.stream({model: 'c', max_tokens: 64, messages: [{role: 'user', content: 'hi'}]});
    await assert.rejects(failing.finalMessage(), (e) => /busy|overloaded/.test(String(e.message || e)));

    await control(port, 'script', [{status: 401, rawBody: JSON.stringify({type: 'error', error: {type: 'authentication_error', message: 'bad key'}})}]);
    await assert.rejects(anthropic.messages.create({model: 'c', max_tokens: 8, messages: [{role: 'user', content: 'hi'}]}),
      (e) => e.status === 401);
    const all = await control(port, 'requests');
    const lastAnthropic = all.filter((r) => r.path.endsWith('/v1/messages')).pop();
    assert.ok(lastAnthropic, 'no Messages request recorded');
    const sentKey = lastAnthropic.headers['x-api-key'] || lastAnthropic.headers['authorization'] || '';
    assert.ok(sentKey.endsWith('ant-check'), JSON.stringify(lastAnthropic.headers));
    assert.ok(lastAnthropic.headers['anthropic-version']);
    console.log('model stub speaks the clients\' wire format');
  } finally {
    child.kill();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
