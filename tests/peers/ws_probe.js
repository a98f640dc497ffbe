#!/usr/bin/env node
// A WebSocket client for the gateway's tests, on the npm "ws" package.
//
//   node ws_probe.js '<config JSON>'
//
// config: {"url": "ws://...", "origin": "http://..." (optional),
//          "send": [message, ...] sent once open,
//          "lifeMs": how long to stay connected (default 10000),
//          "untilType": stop after the first message of this type (optional)}
//
// Prints one line per event: "OPEN", "MSG <json text>", "CLOSE <code> <reason>",
// "ERROR <text>", then "END" as it exits. Lines are flushed as they happen,
// so a test can watch a long-lived client.
const WebSocket = require('ws');

const config = JSON.parse(process.argv[2]);
const say = (line) => process.stdout.write(line + '\n');
const options = config.origin ? { origin: config.origin } : {};
const socket = new WebSocket(config.url, options);
let ended = false;
const end = () => {
  if (ended) return;
  ended = true;
  say('END');
  process.exit(0);
};

socket.on('open', () => {
  say('OPEN');
  for (const message of config.send || []) socket.send(JSON.stringify(message));
});
socket.on('message', (data) => {
  const text = data.toString();
  say('MSG ' + text);
  if (config.untilType) {
    try {
      if (JSON.parse(text).type === config.untilType) socket.close(1000);
    } catch (e) {
      // not JSON: keep going
    }
  }
});
socket.on('close', (code, reason) => {
  say('CLOSE ' + code + ' ' + reason.toString());
  end();
});
socket.on('error', (err) => say('ERROR ' + err.message));
setTimeout(() => {
  socket.terminate();
  end();
}, config.lifeMs || 10000);
