#!/usr/bin/env node
// The baseline of bench_websocket: a plain npm "ws" server doing the same
// fan-out as the gateway's tag channel, with nothing else in the way.
//
//   NODE_PATH=tests/peers/node_modules node bench/ws_baseline_server.js
//
// Prints "READY <port>" once listening on 127.0.0.1. Messages it takes:
//   {"type":"subscribe","id":..,"path":..}  answered with the current value
//   {"type":"ping"}                         answered with {"type":"pong"}
//   {"type":"write","path":..,"value":v}    one change of one path
//   {"type":"burst","paths":[..],"value":v} one change of each path, in order
// A change sends one "tagUpdate" per subscription of its path, each frame
// built from its own object, as the gateway does. A "write" also carries
// "t", the monotonic clock in nanoseconds when the change began, so the
// client can measure change-to-frame latency against the same clock.
const WebSocket = require('ws');

const subscribers = new Map(); // path -> [{socket, id}]
const values = new Map();

const frame = (id, path, value, t) => {
  const m = { type: 'tagUpdate', id, path, value, quality: 'Good', timestamp: Date.now() };
  if (t !== undefined) m.t = t;
  return JSON.stringify(m);
};

const change = (path, value, t) => {
  values.set(path, value);
  for (const s of subscribers.get(path) || []) {
    if (s.socket.readyState === WebSocket.OPEN) s.socket.send(frame(s.id, path, value, t));
  }
};

const server = new WebSocket.Server({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('connection', (socket) => {
  socket.on('message', (data) => {
    let m;
    try {
      m = JSON.parse(data.toString());
    } catch (e) {
      return;
    }
    if (m.type === 'subscribe') {
      if (!subscribers.has(m.path)) subscribers.set(m.path, []);
      subscribers.get(m.path).push({ socket, id: m.id });
      socket.send(frame(m.id, m.path, values.has(m.path) ? values.get(m.path) : 0));
    } else if (m.type === 'ping') {
      socket.send(JSON.stringify({ type: 'pong' }));
    } else if (m.type === 'write') {
      change(m.path, m.value, process.hrtime.bigint().toString());
    } else if (m.type === 'burst') {
      for (const path of m.paths) change(path, m.value);
    }
  });
  socket.on('close', () => {
    for (const list of subscribers.values()) {
      for (let i = list.length - 1; i >= 0; --i) if (list[i].socket === socket) list.splice(i, 1);
    }
  });
});
server.on('listening', () => process.stdout.write('READY ' + server.address().port + '\n'));
process.on('SIGTERM', () => process.exit(0));
