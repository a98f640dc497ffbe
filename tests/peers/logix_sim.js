'use strict';
// A small Logix controller for tests: EtherNet/IP encapsulation over TCP, CIP
// explicit messaging (unconnected through the connection manager, and
// connected after Forward Open), the Logix tag services and the symbol and
// template objects. Written from the protocol's own layouts.
//
//   node logix_sim.js [--host 127.0.0.1] [--port 0] [--tags N] [--motors M] [--long-name L]
//                     [--forward-open large|small|none] [--udp] [--product-name NAME]
//
// --udp also answers List Identity datagrams on the same port number over UDP,
// with a CIP Identity item naming the controller NAME (default 1756-L83E/B).
//
// --long-name adds a tag whose name is L bytes long, followed by the tag AfterLong.
//
// Prints "READY <port>" once listening. Reads commands on stdin:
//   get <tag>          -> "TAG <tag> <hex bytes>"
//   set <tag> <hex>    -> "OK"
//   stats              -> "STATS <json>"
//   retype <tag> <hex> -> "OK" (the tag gets a new type word and fresh bytes)
const net = require('net');
const readline = require('readline');

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const HOST = option('--host', '127.0.0.1');
const PORT = Number(option('--port', '0'));
const EXTRA_TAGS = Number(option('--tags', '0'));
const EXTRA_MOTORS = Number(option('--motors', '0'));
const LONG_NAME = Number(option('--long-name', '0'));
// Which Forward Open services the controller grants: 'large' (both), 'small'
// (only the 504-byte form) or 'none' (unconnected messages only).
const FORWARD_OPEN = option('--forward-open', 'large');
const UDP = args.includes('--udp');
const PRODUCT_NAME = option('--product-name', '1756-L83E/B');

// ---- types -----------------------------------------------------------------
const BOOL = 0xc1, SINT = 0xc2, INT = 0xc3, DINT = 0xc4, LINT = 0xc5, REAL = 0xca, LREAL = 0xcb;
const ATOMIC_SIZE = { [BOOL]: 1, [SINT]: 1, [INT]: 2, [DINT]: 4, [LINT]: 8, 0xc6: 1, 0xc7: 2, 0xc8: 4, 0xc9: 8, [REAL]: 4, [LREAL]: 8 };
const STRUCT = 0x8000, ARRAY1 = 0x2000;

const templates = new Map(); // id -> {id, name, handle, size, members}
function addTemplate(id, name, handle, size, members) {
  templates.set(id, { id, name, handle, size, members });
}
// The controller's built-in STRING.
addTemplate(0x0fce, 'ASCIISTRING82', 0x0fce, 88, [
  { name: 'LEN', type: DINT, info: 0, offset: 0 },
  { name: 'DATA', type: ARRAY1 | SINT, info: 82, offset: 4 },
]);
addTemplate(0x0100, 'MotorData', 0x6a1d, 104, [
  { name: 'Speed', type: REAL, info: 0, offset: 0 },
  { name: 'Current', type: REAL, info: 0, offset: 4 },
  { name: 'Count', type: DINT, info: 0, offset: 8 },
  { name: 'ZZZZZZZZZZMotorData3', type: SINT, info: 0, offset: 12 },
  { name: 'Running', type: BOOL, info: 0, offset: 12 },
  { name: 'Fault', type: BOOL, info: 1, offset: 12 },
  { name: 'Name', type: STRUCT | 0x0fce, info: 0, offset: 16 },
]);
addTemplate(0x0101, 'LineData', 0x33c2, 124, [
  { name: 'Motor', type: STRUCT | 0x0100, info: 0, offset: 0 },
  { name: 'Status', type: DINT, info: 0, offset: 104 },
  { name: 'Temps', type: ARRAY1 | REAL, info: 4, offset: 108 },
]);

function typeSize(type) {
  if (type & STRUCT) return templates.get(type & 0x0fff).size;
  return ATOMIC_SIZE[type & 0xff] || 0;
}

// ---- tags ------------------------------------------------------------------
const scopes = new Map(); // '' or 'Program:X' -> Map(name -> tag)
let nextInstance = 1;
function addTag(scope, name, type, dims = [0, 0, 0]) {
  if (!scopes.has(scope)) scopes.set(scope, new Map());
  const count = dims[0] ? dims.filter((d) => d).reduce((a, b) => a * b, 1) : 1;
  const tag = { instance: nextInstance++, name, type, dims, count, data: Buffer.alloc(typeSize(type) * count) };
  scopes.get(scope).set(name, tag);
  return tag;
}
function putString(buf, offset, text) {
  buf.writeInt32LE(text.length, offset);
  buf.fill(0, offset + 4, offset + 88);
  buf.write(text, offset + 4, 'latin1');
}

addTag('', 'Count', DINT).data.writeInt32LE(42);
addTag('', 'Ratio', REAL).data.writeFloatLE(1.5);
putString(addTag('', 'Label', STRUCT | 0x0fce).data, 0, 'hello');
const motor = addTag('', 'Motor1', STRUCT | 0x0100).data;
motor.writeFloatLE(12.5, 0);
motor.writeFloatLE(3.25, 4);
motor.writeInt32LE(7, 8);
motor.writeUInt8(0x01, 12);
putString(motor, 16, 'Pump');
const line = addTag('', 'Line1', STRUCT | 0x0101).data;
line.writeFloatLE(100, 0);
line.writeInt32LE(3, 104);
for (let i = 0; i < 4; i++) line.writeFloatLE(20 + i, 108 + 4 * i);
const arr = addTag('', 'Arr', ARRAY1 | DINT, [10, 0, 0]).data;
for (let i = 0; i < 10; i++) arr.writeInt32LE(i * 10, i * 4);
const big = addTag('', 'BigArr', ARRAY1 | DINT, [2000, 0, 0]).data;
for (let i = 0; i < 2000; i++) big.writeInt32LE(i, i * 4);
addTag('', 'Flags', DINT).data.writeInt32LE(0x28);
addTag('', 'Small', INT).data.writeInt16LE(-5);
addTag('', 'Big', LINT).data.writeBigInt64LE(1234567890123n);
addTag('', 'Program:Main', 0x1068);
addTag('', 'Task:MainTask', 0x1070);
addTag('', '__Hidden', DINT);
addTag('Program:Main', 'Step', DINT).data.writeInt32LE(5);
const local = addTag('Program:Main', 'Local', STRUCT | 0x0100).data;
local.writeFloatLE(2.5, 0);
const motors = addTag('', 'Motors', ARRAY1 | STRUCT | 0x0100, [5, 0, 0]).data;
for (let i = 0; i < 5; i++) {
  motors.writeFloatLE(10 * i, 104 * i);
  motors.writeInt32LE(100 + i, 104 * i + 8);
}
if (LONG_NAME > 0) {
  addTag('', 'L'.repeat(LONG_NAME), DINT);
  addTag('', 'AfterLong', DINT).data.writeInt32LE(77);
}
for (let i = 0; i < EXTRA_TAGS; i++) addTag('', `Tag${i}`, DINT).data.writeInt32LE(i);
for (let i = 0; i < EXTRA_MOTORS; i++) {
  const d = addTag('', `Motor_${i}`, STRUCT | 0x0100).data;
  d.writeFloatLE(i + 0.5, 0);
  d.writeFloatLE(i * 2, 4);
  d.writeInt32LE(i, 8);
}

const stats = { requests: 0, services: {}, multiPackets: 0, forwardOpens: 0, sessions: 0, connectedFrames: 0, unconnectedFrames: 0 };

// ---- CIP paths ---------------------------------------------------------------
// Parses a request path into segments; null when malformed.
function parsePath(buf) {
  const segs = [];
  let i = 0;
  while (i < buf.length) {
    const t = buf[i];
    if (t === 0x91) {
      const len = buf[i + 1];
      if (i + 2 + len > buf.length) return null;
      segs.push({ kind: 'symbol', name: buf.toString('latin1', i + 2, i + 2 + len) });
      i += 2 + len + (len & 1);
    } else if (t === 0x28) { segs.push({ kind: 'element', value: buf[i + 1] }); i += 2; }
    else if (t === 0x29) { segs.push({ kind: 'element', value: buf.readUInt16LE(i + 2) }); i += 4; }
    else if (t === 0x2a) { segs.push({ kind: 'element', value: buf.readUInt32LE(i + 2) }); i += 6; }
    else if (t === 0x20) { segs.push({ kind: 'class', value: buf[i + 1] }); i += 2; }
    else if (t === 0x21) { segs.push({ kind: 'class', value: buf.readUInt16LE(i + 2) }); i += 4; }
    else if (t === 0x24) { segs.push({ kind: 'instance', value: buf[i + 1] }); i += 2; }
    else if (t === 0x25) { segs.push({ kind: 'instance', value: buf.readUInt16LE(i + 2) }); i += 4; }
    else if (t === 0x30) { segs.push({ kind: 'attribute', value: buf[i + 1] }); i += 2; }
    else return null;
    if (i > buf.length) return null;
  }
  return segs;
}

// Resolves symbolic and element segments to a place inside one tag's bytes.
function resolveTag(segs) {
  let scope = '';
  let k = 0;
  if (segs[0] && segs[0].kind === 'symbol' && segs[0].name.startsWith('Program:')) {
    scope = segs[0].name;
    k = 1;
  }
  const table = scopes.get(scope);
  if (!table || !segs[k] || segs[k].kind !== 'symbol') return null;
  const tag = table.get(segs[k].name);
  if (!tag || (tag.type & 0x1000)) return null;
  let type = tag.type, offset = 0, elements = tag.count, bit = -1, arrayLen = tag.dims[0] ? tag.count : 0;
  for (k++; k < segs.length; k++) {
    const s = segs[k];
    if (s.kind === 'element') {
      if (!arrayLen || s.value >= arrayLen) return null;
      type &= ~0x6000;
      offset += s.value * typeSize(type);
      elements = arrayLen - s.value;
      arrayLen = 0;
    } else if (s.kind === 'symbol') {
      const base = type & ~0x6000;
      if (!(base & STRUCT) || arrayLen) return null;
      const member = templates.get(base & 0x0fff).members.find((m) => m.name === s.name);
      if (!member) return null;
      offset += member.offset;
      type = member.type;
      elements = 1;
      arrayLen = type & ARRAY1 ? member.info : 0;
      if (arrayLen) elements = arrayLen;
      bit = (type & 0xff) === BOOL && !(type & STRUCT) ? member.info : -1;
    } else return null;
  }
  return { tag, type: type & ~0x6000, offset, elements, bit };
}

// ---- replies -----------------------------------------------------------------
function reply(service, status, data = Buffer.alloc(0), ext = []) {
  const head = Buffer.alloc(4 + ext.length * 2);
  head[0] = service | 0x80;
  head[2] = status;
  head[3] = ext.length;
  ext.forEach((e, i) => head.writeUInt16LE(e, 4 + 2 * i));
  return Buffer.concat([head, data]);
}
function typeBytes(type) {
  if (type & STRUCT) {
    const b = Buffer.alloc(4);
    b.writeUInt16LE(0x02a0, 0);
    b.writeUInt16LE(templates.get(type & 0x0fff).handle, 2);
    return b;
  }
  const b = Buffer.alloc(2);
  b.writeUInt16LE(type & 0xff, 0);
  return b;
}

function elementBytes(place, count) {
  const size = typeSize(place.type);
  if (place.bit >= 0) return Buffer.from([(place.tag.data[place.offset] >> place.bit) & 1 ? 1 : 0]);
  return place.tag.data.subarray(place.offset, place.offset + size * count);
}

function readTag(service, segs, data, room) {
  const place = resolveTag(segs);
  if (!place) return reply(service, 0x04, Buffer.alloc(0), [0]);
  const count = data.length >= 2 ? data.readUInt16LE(0) : 1;
  if (count < 1 || count > place.elements) return reply(service, 0xff, Buffer.alloc(0), [0x2105]);
  const all = elementBytes(place, count);
  const start = service === 0x52 ? data.readUInt32LE(2) : 0;
  if (start > all.length) return reply(service, 0xff, Buffer.alloc(0), [0x2105]);
  const type = typeBytes(place.type);
  const fit = Math.max(0, room - 4 - type.length) & ~3;
  const chunk = all.subarray(start, start + fit);
  const partial = start + chunk.length < all.length;
  return reply(service, partial ? 0x06 : 0x00, Buffer.concat([type, chunk]));
}

function writeTag(service, segs, data) {
  const place = resolveTag(segs);
  if (!place) return reply(service, 0x04, Buffer.alloc(0), [0]);
  const code = data.readUInt16LE(0);
  let p = 2;
  let sentType = code;
  if (code === 0x02a0) {
    const handle = data.readUInt16LE(2);
    p = 4;
    const t = place.type & STRUCT ? templates.get(place.type & 0x0fff) : null;
    if (!t || t.handle !== handle) return reply(service, 0xff, Buffer.alloc(0), [0x2107]);
    sentType = place.type;
  } else if ((place.type & STRUCT) || code !== (place.type & 0xff)) {
    return reply(service, 0xff, Buffer.alloc(0), [0x2107]);
  }
  const count = data.readUInt16LE(p);
  p += 2;
  let offset = 0;
  if (service === 0x53) { offset = data.readUInt32LE(p); p += 4; }
  const body = data.subarray(p);
  if (count < 1 || count > place.elements) return reply(service, 0xff, Buffer.alloc(0), [0x2105]);
  if (place.bit >= 0) {
    const mask = 1 << place.bit;
    const b = place.tag.data[place.offset];
    place.tag.data[place.offset] = body[0] ? b | mask : b & ~mask;
    return reply(service, 0);
  }
  const total = typeSize(sentType) * count;
  if (offset + body.length > total) return reply(service, 0xff, Buffer.alloc(0), [0x2104]);
  body.copy(place.tag.data, place.offset + offset);
  return reply(service, 0);
}

// Get Instance Attribute List on the symbol object.
function listSymbols(service, segs, data, room) {
  let scope = '';
  if (segs[0].kind === 'symbol') scope = segs.shift().name;
  const table = scopes.get(scope);
  if (!table) return reply(service, 0x05, Buffer.alloc(0), [0]);
  const startSeg = segs.find((s) => s.kind === 'instance');
  const start = startSeg ? startSeg.value : 0;
  const n = data.readUInt16LE(0);
  const attrs = [];
  for (let i = 0; i < n; i++) attrs.push(data.readUInt16LE(2 + 2 * i));
  const out = [];
  let used = 0;
  let partial = false;
  const all = [...table.values()].sort((a, b) => a.instance - b.instance);
  for (const tag of all) {
    if (tag.instance < start) continue;
    const parts = [Buffer.alloc(4)];
    parts[0].writeUInt32LE(tag.instance);
    for (const a of attrs) {
      let b;
      if (a === 1) { b = Buffer.alloc(2 + tag.name.length); b.writeUInt16LE(tag.name.length); b.write(tag.name, 2, 'latin1'); }
      else if (a === 2) { b = Buffer.alloc(2); b.writeUInt16LE(tag.type); }
      else if (a === 3 || a === 5 || a === 6) { b = Buffer.alloc(4); }
      else if (a === 7) { b = Buffer.alloc(2); b.writeUInt16LE(tag.type & 0x1000 ? 0 : typeSize(tag.type & ~0x6000)); }
      else if (a === 8) { b = Buffer.alloc(12); tag.dims.forEach((d, i) => b.writeUInt32LE(d, 4 * i)); }
      else if (a === 10) { b = Buffer.alloc(1); }
      else return reply(service, 0x14, Buffer.alloc(0), [0]);
      parts.push(b);
    }
    const entry = Buffer.concat(parts);
    if (used + entry.length > room - 8) { partial = true; break; }
    out.push(entry);
    used += entry.length;
  }
  return reply(service, partial ? 0x06 : 0x00, Buffer.concat(out));
}

function templateBody(t) {
  const parts = [];
  for (const m of t.members) {
    const b = Buffer.alloc(8);
    b.writeUInt16LE(m.info, 0);
    b.writeUInt16LE(m.type, 2);
    b.writeUInt32LE(m.offset, 4);
    parts.push(b);
  }
  parts.push(Buffer.from(`${t.name};n\0`, 'latin1'));
  for (const m of t.members) parts.push(Buffer.from(`${m.name}\0`, 'latin1'));
  const body = Buffer.concat(parts);
  const words = Math.ceil((body.length + 23) / 4);
  return { body: Buffer.concat([body, Buffer.alloc(words * 4 - 23 - body.length)]), words };
}

function templateService(service, segs, data, room) {
  const inst = segs.find((s) => s.kind === 'instance');
  const t = inst && templates.get(inst.value);
  if (!t) return reply(service, 0x05, Buffer.alloc(0), [0]);
  const { body, words } = templateBody(t);
  if (service === 0x03) {
    const n = data.readUInt16LE(0);
    const parts = [Buffer.from([n & 0xff, n >> 8])];
    for (let i = 0; i < n; i++) {
      const a = data.readUInt16LE(2 + 2 * i);
      let v;
      if (a === 1) { v = Buffer.alloc(2); v.writeUInt16LE(t.handle); }
      else if (a === 2) { v = Buffer.alloc(2); v.writeUInt16LE(t.members.length); }
      else if (a === 4) { v = Buffer.alloc(4); v.writeUInt32LE(words); }
      else if (a === 5) { v = Buffer.alloc(4); v.writeUInt32LE(t.size); }
      const head = Buffer.alloc(4);
      head.writeUInt16LE(a, 0);
      head.writeUInt16LE(v ? 0 : 0x14, 2);
      parts.push(head);
      if (v) parts.push(v);
    }
    return reply(service, 0, Buffer.concat(parts));
  }
  if (service === 0x4c) {
    const offset = data.readUInt32LE(0);
    const count = data.readUInt16LE(4);
    if (offset > body.length) return reply(service, 0xff, Buffer.alloc(0), [0x2105]);
    const want = body.subarray(offset, Math.min(body.length, offset + count));
    const fit = Math.max(0, room - 8) & ~3;
    const chunk = want.subarray(0, fit);
    return reply(service, chunk.length < want.length ? 0x06 : 0x00, chunk);
  }
  return reply(service, 0x08);
}

function identity(service) {
  const name = 'Kordo Test Logix';
  const b = Buffer.alloc(15 + name.length);
  b.writeUInt16LE(1, 0); // vendor
  b.writeUInt16LE(0x0e, 2); // programmable logic controller
  b.writeUInt16LE(0x37, 4);
  b[6] = 32; b[7] = 11;
  b.writeUInt16LE(0x3060, 8);
  b.writeUInt32LE(0x00c0ffee, 10);
  b[14] = name.length;
  b.write(name, 15, 'latin1');
  return reply(service, 0, b);
}

// One Message Router request -> its reply. room: largest reply allowed.
function routerRequest(req, room, conn) {
  if (req.length < 2) return reply(0, 0x04);
  const service = req[0];
  const pathLen = req[1] * 2;
  const segs = parsePath(req.subarray(2, 2 + pathLen));
  const data = req.subarray(2 + pathLen);
  stats.requests++;
  stats.services[service] = (stats.services[service] || 0) + 1;
  if (!segs || segs.length === 0) return reply(service, 0x04, Buffer.alloc(0), [0]);
  try {
    const cls = segs.find((s) => s.kind === 'class');
    if (service === 0x0a) return multiple(service, data, room, conn);
    if (cls && cls.value === 0x06 && service === 0x52) return unconnectedSend(data, conn);
    if (cls && cls.value === 0x06 && (service === 0x54 || service === 0x5b)) return forwardOpen(service, data, conn);
    if (cls && cls.value === 0x06 && service === 0x4e) return forwardClose(service, data, conn);
    if (cls && cls.value === 0x6b && service === 0x55) return listSymbols(service, segs, data, room);
    if (cls && cls.value === 0x6c) return templateService(service, segs, data, room);
    if (cls && cls.value === 0x01 && service === 0x01) return identity(service);
    if (cls) return reply(service, 0x08);
    if (service === 0x4c || service === 0x52) return readTag(service, segs, data, room);
    if (service === 0x4d || service === 0x53) return writeTag(service, segs, data);
    return reply(service, 0x08);
  } catch (e) {
    return reply(service, 0x13); // not enough data
  }
}

function multiple(service, data, room, conn) {
  stats.multiPackets++;
  const n = data.readUInt16LE(0);
  const replies = [];
  let anyError = false;
  let size = 2 + 2 * n;
  for (let i = 0; i < n; i++) {
    const start = data.readUInt16LE(2 + 2 * i);
    const end = i + 1 < n ? data.readUInt16LE(4 + 2 * i) : data.length;
    const r = routerRequest(data.subarray(start, end), Math.max(0, room - 4 - size - 2 * (n - i)), conn);
    if (r[2] !== 0 && r[2] !== 0x06) anyError = true;
    if (r[2] === 0x06) anyError = true;
    size += r.length;
    replies.push(r);
  }
  const head = Buffer.alloc(2 + 2 * n);
  head.writeUInt16LE(n, 0);
  let offset = head.length;
  replies.forEach((r, i) => { head.writeUInt16LE(offset, 2 + 2 * i); offset += r.length; });
  return reply(service, anyError ? 0x1e : 0, Buffer.concat([head, ...replies]));
}

function unconnectedSend(data, conn) {
  const size = data.readUInt16LE(2);
  const inner = data.subarray(4, 4 + size);
  let p = 4 + size + (size & 1);
  const routeWords = data[p];
  const route = data.subarray(p + 2, p + 2 + routeWords * 2);
  if (route.length && !(route[0] === 0x01 && route[1] === 0x00)) return reply(0x52, 0x01, Buffer.alloc(0), [0x0311]);
  return routerRequest(inner, 504, conn);
}

let nextConnectionId = 0x10000;
function forwardOpen(service, data, conn) {
  const large = service === 0x5b;
  if (FORWARD_OPEN === 'none' || (large && FORWARD_OPEN !== 'large')) return reply(service, 0x08);
  stats.forwardOpens++;
  const toConn = data.readUInt32LE(6); // T->O connection id chosen by the originator
  const serial = data.readUInt16LE(10);
  const vendor = data.readUInt16LE(12);
  const origSerial = data.readUInt32LE(14);
  let p = 22;
  p += 4; // O->T RPI
  const otParams = large ? data.readUInt32LE(p) : data.readUInt16LE(p);
  p += large ? 4 : 2;
  p += 4; // T->O RPI
  p += large ? 4 : 2;
  p += 1; // transport
  const pathWords = data[p];
  const path = data.subarray(p + 1, p + 1 + pathWords * 2);
  if (path.length >= 2 && path[0] === 0x01 && path[1] !== 0x00) return reply(service, 0x01, Buffer.alloc(0), [0x0311]);
  const size = large ? otParams & 0xffff : otParams & 0x1ff;
  const otId = nextConnectionId++;
  conn.connections.set(otId, { toConn, size: Math.min(size, 4002), serial, vendor, origSerial });
  const out = Buffer.alloc(26);
  out.writeUInt32LE(otId, 0);
  out.writeUInt32LE(toConn, 4);
  out.writeUInt16LE(serial, 8);
  out.writeUInt16LE(vendor, 10);
  out.writeUInt32LE(origSerial, 12);
  out.writeUInt32LE(100000, 16);
  out.writeUInt32LE(100000, 20);
  return reply(service, 0, out);
}

function forwardClose(service, data, conn) {
  const serial = data.readUInt16LE(2);
  for (const [id, c] of conn.connections) if (c.serial === serial) conn.connections.delete(id);
  const out = Buffer.alloc(10);
  data.copy(out, 0, 2, 10);
  return reply(service, 0, out);
}

// ---- encapsulation -----------------------------------------------------------
function encap(command, session, status, context, data) {
  const h = Buffer.alloc(24);
  h.writeUInt16LE(command, 0);
  h.writeUInt16LE(data.length, 2);
  h.writeUInt32LE(session, 4);
  h.writeUInt32LE(status, 8);
  context.copy(h, 12);
  return Buffer.concat([h, data]);
}
function parseItems(buf) {
  const items = [];
  const n = buf.readUInt16LE(0);
  let p = 2;
  for (let i = 0; i < n; i++) {
    const type = buf.readUInt16LE(p);
    const len = buf.readUInt16LE(p + 2);
    items.push({ type, data: buf.subarray(p + 4, p + 4 + len) });
    p += 4 + len;
  }
  return items;
}
function buildItems(items) {
  const parts = [Buffer.from([items.length & 0xff, items.length >> 8])];
  for (const it of items) {
    const h = Buffer.alloc(4);
    h.writeUInt16LE(it.type, 0);
    h.writeUInt16LE(it.data.length, 2);
    parts.push(h, it.data);
  }
  return Buffer.concat(parts);
}

let nextSession = 0x1234;
function handleFrame(conn, frame) {
  const command = frame.readUInt16LE(0);
  const session = frame.readUInt32LE(4);
  const context = frame.subarray(12, 20);
  const data = frame.subarray(24);
  if (command === 0x65) {
    conn.session = nextSession++;
    stats.sessions++;
    return encap(0x65, conn.session, 0, context, Buffer.from([1, 0, 0, 0]));
  }
  if (command === 0x66) { conn.socket.end(); return null; }
  if (command === 0x63 || command === 0x04) return encap(command, session, 0, context, Buffer.from([0, 0]));
  if (session !== conn.session) return encap(command, session, 0x64, context, Buffer.alloc(0));
  if (command === 0x6f) {
    stats.unconnectedFrames++;
    const items = parseItems(data.subarray(6));
    const msg = items.find((i) => i.type === 0xb2);
    if (!msg) return encap(command, session, 0x03, context, Buffer.alloc(0));
    const r = routerRequest(msg.data, 504, conn);
    return encap(command, session, 0, context, Buffer.concat([Buffer.alloc(6), buildItems([{ type: 0, data: Buffer.alloc(0) }, { type: 0xb2, data: r }])]));
  }
  if (command === 0x70) {
    stats.connectedFrames++;
    const items = parseItems(data.subarray(6));
    const addr = items.find((i) => i.type === 0xa1);
    const msg = items.find((i) => i.type === 0xb1);
    const c = addr && conn.connections.get(addr.data.readUInt32LE(0));
    if (!c || !msg) return encap(command, session, 0x03, context, Buffer.alloc(0));
    const seq = msg.data.subarray(0, 2);
    const r = routerRequest(msg.data.subarray(2), c.size, conn);
    const a = Buffer.alloc(4);
    a.writeUInt32LE(c.toConn);
    return encap(command, session, 0, context, Buffer.concat([Buffer.alloc(6), buildItems([{ type: 0xa1, data: a }, { type: 0xb1, data: Buffer.concat([seq, r]) }])]));
  }
  return encap(command, session, 0x01, context, Buffer.alloc(0));
}

const server = net.createServer((socket) => {
  const conn = { socket, session: 0, connections: new Map(), pending: Buffer.alloc(0) };
  socket.setNoDelay(true);
  socket.on('data', (chunk) => {
    conn.pending = Buffer.concat([conn.pending, chunk]);
    while (conn.pending.length >= 24) {
      const len = 24 + conn.pending.readUInt16LE(2);
      if (conn.pending.length < len) break;
      const frame = conn.pending.subarray(0, len);
      conn.pending = conn.pending.subarray(len);
      const out = handleFrame(conn, frame);
      if (out) socket.write(out);
    }
  });
  socket.on('error', () => {});
});
// The CIP Identity item (type 0x0C) of a List Identity reply: encapsulation
// version, the socket address (big-endian), then vendor, device type, product
// code, revision, status, serial, the product name as a short string and the state.
function identityItem(port) {
  const name = Buffer.from(PRODUCT_NAME, 'latin1');
  const item = Buffer.alloc(34 + name.length);
  item.writeUInt16LE(1, 0);
  item.writeUInt16BE(2, 2);
  item.writeUInt16BE(port, 4);
  HOST.split('.').forEach((octet, i) => item.writeUInt8(Number(octet), 6 + i));
  item.writeUInt16LE(1, 18);       // vendor: Rockwell Automation/Allen-Bradley
  item.writeUInt16LE(14, 20);      // device type: programmable logic controller
  item.writeUInt16LE(166, 22);     // product code
  item.writeUInt8(33, 24);         // revision 33.11
  item.writeUInt8(11, 25);
  item.writeUInt16LE(0x3060, 26);  // status word
  item.writeUInt32LE(0x00c0ffee, 28);
  item.writeUInt8(name.length, 32);
  name.copy(item, 33);
  item.writeUInt8(3, 33 + name.length);  // state: operational
  return item;
}

// With --udp the datagram socket takes the TCP port's number; when another
// process already holds that number over UDP, a free port is tried again
// (only when the port was left to the system).
function listen(attempt) {
  server.listen(PORT, HOST, () => {
    const port = server.address().port;
    if (!UDP) {
      console.log(`READY ${port}`);
      return;
    }
    const udp = require('dgram').createSocket('udp4');
    udp.on('message', (msg, rinfo) => {
      if (msg.length < 24 || msg.readUInt16LE(0) !== 0x63) return;
      stats.listIdentity = (stats.listIdentity || 0) + 1;
      const reply = encap(0x63, 0, 0, msg.subarray(12, 20), buildItems([{ type: 0x0c, data: identityItem(port) }]));
      udp.send(reply, rinfo.port, rinfo.address);
    });
    udp.once('error', (err) => {
      udp.close();
      if (PORT !== 0 || attempt >= 10) throw err;
      server.close(() => listen(attempt + 1));
    });
    udp.bind(port, HOST, () => console.log(`READY ${port}`));
  });
}
listen(0);

readline.createInterface({ input: process.stdin }).on('line', (text) => {
  const [cmd, name, hex] = text.trim().split(/\s+/);
  if (cmd === 'stats') { console.log(`STATS ${JSON.stringify(stats)}`); return; }
  if (cmd === 'retype') {
    const [sc, nm] = name.startsWith('Program:') ? [name.slice(0, name.indexOf('.')), name.slice(name.indexOf('.') + 1)] : ['', name];
    const old = scopes.get(sc) && scopes.get(sc).get(nm);
    if (!old) { console.log(`NOTAG ${name}`); return; }
    old.type = parseInt(hex, 16);
    old.data = Buffer.alloc(typeSize(old.type & ~0x6000) * old.count);
    console.log('OK');
    return;
  }
  const [scope, rest] = name && name.startsWith('Program:') ? [name.slice(0, name.indexOf('.')), name.slice(name.indexOf('.') + 1)] : ['', name];
  const tag = scopes.get(scope) && scopes.get(scope).get(rest);
  if (!tag) { console.log(`NOTAG ${name}`); return; }
  if (cmd === 'get') console.log(`TAG ${name} ${tag.data.toString('hex')}`);
  else if (cmd === 'set') { Buffer.from(hex, 'hex').copy(tag.data); console.log('OK'); }
});
process.stdin.on('end', () => process.exit(0));
