// An Omron controller on 127.0.0.1 that answers FINS Memory Area Read and
// Write, over FINS/TCP (with the node address handshake) and over FINS/UDP on
// the same port number.
// Usage: node fins_server.js <port> [serverNode]
// Prints "READY <port>" once both sockets listen. Commands on stdin, one a line:
//   get <DM|CIO|WR|HR|AR> <word> <count>   -> "WORDS <hex>"
//   set <DM|CIO|WR|HR|AR> <word> <hex>     -> "OK"
//   endcode <main> <sub>    the next memory command is refused with it (hex)  -> "OK"
//   flags <main> <sub>      the next memory command succeeds with these bits set in its end code  -> "OK"
//   mute <n>                the next n FINS commands get no reply  -> "OK"
//   handshake off|on        answer the node address request or not  -> "OK"
//   last                    -> "LAST <DA1> <SA1> <SID> <requests>" of the latest FINS command
//   raw                     -> "RAW <hex>": the latest FINS/TCP frame or datagram received, whole
//   garble magic|length|error   the next FINS/TCP reply has a wrong magic, a length above 2020,
//                           or a non-zero error code  -> "OK"
//   twice                   the next reply is sent two times  -> "OK"
//   stray sid|node          the next reply is preceded by a copy with another service id (or
//                           from another node) whose data words are inverted  -> "OK"
const net = require('net');
const dgram = require('dgram');
const readline = require('readline');

const port = Number(process.argv[2] || 9600);
const serverNode = Number(process.argv[3] || 1);
const WORDS = 65536;

// Each area is 65,536 words, big-endian as the controller keeps them.
const areas = {DM: Buffer.alloc(2 * WORDS), CIO: Buffer.alloc(2 * WORDS), WR: Buffer.alloc(2 * WORDS),
               HR: Buffer.alloc(2 * WORDS), AR: Buffer.alloc(2 * WORDS)};
// Memory area codes: word access and bit access of each area.
const wordCodes = {0x82: 'DM', 0xB0: 'CIO', 0xB1: 'WR', 0xB2: 'HR', 0xB3: 'AR'};
const bitCodes = {0x02: 'DM', 0x30: 'CIO', 0x31: 'WR', 0x32: 'HR', 0x33: 'AR'};

// Known contents the tests read back.
areas.DM.writeInt16BE(-2, 2 * 100);                       // D100 = -2
areas.DM.writeUInt16BE(2, 2 * 101);                       // D101:INT32 = 65538 (low word first)
areas.DM.writeUInt16BE(1, 2 * 102);
const f = Buffer.alloc(4);
f.writeFloatBE(1.5, 0);
areas.DM.writeUInt16BE(f.readUInt16BE(2), 2 * 110);       // D110:FLOAT32 = 1.5
areas.DM.writeUInt16BE(f.readUInt16BE(0), 2 * 111);
areas.DM.writeUInt16BE(0xFFFE, 2 * 112);                  // D112:UINT32 = 4294967294
areas.DM.writeUInt16BE(0xFFFF, 2 * 113);
areas.CIO.writeUInt16BE(0x0008, 2 * 12);                  // CIO12.3
areas.WR.writeUInt16BE(0x1234, 2 * 5);                    // W5 = 4660
areas.HR.writeUInt16BE(7, 2 * 7);                         // H7 = 7
areas.AR.writeUInt16BE(0x8000, 2 * 3);                    // A3.15
for (let i = 0; i < 1000; ++i) areas.DM.writeUInt16BE(i, 2 * (1000 + i));   // D(1000+i) = i
for (let w = 0; w < 64; ++w) areas.CIO.writeUInt16BE(w % 2 ? 0xAAAA : 0x5555, 2 * (100 + w));  // CIO100-163

let nextEndCode = null;
let nextFlags = null;
let muted = 0;
let answerHandshake = true;
let requests = 0;
let last = [0, 0, 0];
let nextClientNode = 239;
let lastRaw = Buffer.alloc(0);
let garble = null;
let repeatNext = false;
let strayNext = null;

function endCode(main, sub) {
    return Buffer.from([main, sub]);
}

// Serves one FINS command frame; returns the response frame or null for none.
function serve(cmd) {
    if (cmd.length < 12) return null;
    ++requests;
    last = [cmd[4], cmd[7], cmd[9]];
    if (muted > 0) {
        --muted;
        return null;
    }
    // The response header swaps the destination and source addresses and keeps the SID.
    const header = Buffer.from([0xC0, 0x00, 0x02, cmd[6], cmd[7], cmd[8], cmd[3], cmd[4], cmd[5], cmd[9]]);
    const mrc = cmd[10];
    const src = cmd[11];
    const reply = (code, data) => Buffer.concat([header, Buffer.from([mrc, src]), code, data || Buffer.alloc(0)]);
    if (mrc !== 0x01 || (src !== 0x01 && src !== 0x02)) return reply(endCode(0x04, 0x01));   // undefined command
    if (cmd.length < 18) return reply(endCode(0x10, 0x02));                                   // command too short
    if (nextEndCode) {
        const code = nextEndCode;
        nextEndCode = null;
        return reply(code);
    }
    const areaCode = cmd[12];
    const word = cmd.readUInt16BE(13);
    const bit = cmd[15];
    const count = cmd.readUInt16BE(16);
    const isBit = bitCodes[areaCode] !== undefined;
    const area = areas[isBit ? bitCodes[areaCode] : wordCodes[areaCode]];
    if (!area) return reply(endCode(0x11, 0x01));                                              // no such area
    if (bit > 15 || (!isBit && bit !== 0)) return reply(endCode(0x11, 0x03));
    const firstBit = 16 * word + bit;
    if (isBit ? firstBit + count > 16 * WORDS : word + count > WORDS) return reply(endCode(0x11, 0x03));
    let code = endCode(0, 0);
    if (nextFlags) {
        code = nextFlags;
        nextFlags = null;
    }
    const getBit = (n) => (area.readUInt16BE(2 * Math.floor(n / 16)) >> (n % 16)) & 1;
    const setBit = (n, on) => {
        const at = 2 * Math.floor(n / 16);
        const mask = 1 << (n % 16);
        area.writeUInt16BE(on ? area.readUInt16BE(at) | mask : area.readUInt16BE(at) & ~mask & 0xFFFF, at);
    };
    if (src === 0x01) {
        if (isBit) {
            const data = Buffer.alloc(count);
            for (let i = 0; i < count; ++i) data[i] = getBit(firstBit + i);
            return reply(code, data);
        }
        return reply(code, area.subarray(2 * word, 2 * (word + count)));
    }
    const data = cmd.subarray(18);
    if (data.length !== (isBit ? count : 2 * count)) return reply(endCode(0x10, 0x03));   // data does not match
    if (isBit) {
        for (let i = 0; i < count; ++i) {
            if (data[i] > 1) return reply(endCode(0x11, 0x0B));   // a bit item is 0 or 1
        }
        for (let i = 0; i < count; ++i) setBit(firstBit + i, data[i] === 1);
    } else {
        data.copy(area, 2 * word);
    }
    return reply(code);
}

// FINS/TCP: a 16-byte header (magic, length, command, error code) before each payload.
function tcpFrame(command, errorCode, payload) {
    const head = Buffer.alloc(16);
    head.write('FINS', 0, 'ascii');
    head.writeUInt32BE(8 + payload.length, 4);
    head.writeUInt32BE(command, 8);
    head.writeUInt32BE(errorCode, 12);
    return Buffer.concat([head, payload]);
}

// The reply as a faulty peer would send it, once, when the test asked for that.
function garbled(frame) {
    const how = garble;
    garble = null;
    if (how === 'magic') frame.write('FINX', 0, 'ascii');
    if (how === 'length') frame.writeUInt32BE(2021, 4);
    if (how === 'error') frame.writeUInt32BE(3, 12);
    return frame;
}

// The frames that go out for one response: itself, and what the test asked to come with it.
function deliveries(response) {
    const out = [response];
    if (repeatNext) {
        repeatNext = false;
        out.push(Buffer.from(response));
    }
    if (strayNext) {
        const stray = Buffer.from(response);
        if (strayNext === 'sid') stray[9] = (stray[9] + 1) & 0xFF;
        else stray[7] = (stray[7] + 1) & 0xFF;
        for (let i = 14; i < stray.length; ++i) stray[i] ^= 0xFF;
        strayNext = null;
        out.unshift(stray);
    }
    return out;
}

const tcp = net.createServer((socket) => {
    socket.setNoDelay(true);
    let pending = Buffer.alloc(0);
    let clientNode = null;
    socket.on('data', (chunk) => {
        pending = Buffer.concat([pending, chunk]);
        while (pending.length >= 8) {
            if (pending.toString('ascii', 0, 4) !== 'FINS') {
                socket.end(tcpFrame(3, 1, Buffer.alloc(0)));   // the header is not FINS
                return;
            }
            const length = pending.readUInt32BE(4);
            if (length < 8 || length > 2020) {
                socket.end(tcpFrame(3, 2, Buffer.alloc(0)));   // data length too long
                return;
            }
            if (pending.length < 8 + length) return;
            const frame = pending.subarray(0, 8 + length);
            pending = pending.subarray(8 + length);
            lastRaw = Buffer.from(frame);
            const command = frame.readUInt32BE(8);
            const payload = frame.subarray(16);
            if (command === 0) {
                if (!answerHandshake) continue;
                const asked = payload.length >= 4 ? payload.readUInt32BE(0) : 0;
                clientNode = asked !== 0 ? asked : nextClientNode--;
                const nodes = Buffer.alloc(8);
                nodes.writeUInt32BE(clientNode, 0);
                nodes.writeUInt32BE(serverNode, 4);
                socket.write(tcpFrame(1, 0, nodes));
            } else if (command === 2) {
                if (clientNode === null) {
                    socket.write(tcpFrame(3, 3, Buffer.alloc(0)));   // no node address yet
                    continue;
                }
                const response = serve(payload);
                if (response)
                    for (const frame of deliveries(response)) socket.write(garbled(tcpFrame(2, 0, frame)));
            } else {
                socket.write(tcpFrame(3, 3, Buffer.alloc(0)));       // command not supported
            }
        }
    });
    socket.on('error', () => {});
});

const udp = dgram.createSocket('udp4');
udp.on('message', (msg, from) => {
    lastRaw = Buffer.from(msg);
    const response = serve(msg);
    if (response)
        for (const frame of deliveries(response)) udp.send(frame, from.port, from.address);
});

let listening = 0;
const ready = () => {
    if (++listening === 2) console.log('READY ' + port);
};
tcp.on('error', (e) => {
    console.log('FAILED ' + e.message);
    process.exit(1);
});
udp.on('error', (e) => {
    console.log('FAILED ' + e.message);
    process.exit(1);
});
tcp.listen(port, '127.0.0.1', ready);
udp.bind(port, '127.0.0.1', ready);

readline.createInterface({input: process.stdin}).on('line', (line) => {
    const words = line.trim().split(/\s+/);
    try {
        if (words[0] === 'get') {
            const word = Number(words[2]);
            console.log('WORDS ' + areas[words[1]].subarray(2 * word, 2 * (word + Number(words[3]))).toString('hex'));
        } else if (words[0] === 'set') {
            Buffer.from(words[3], 'hex').copy(areas[words[1]], 2 * Number(words[2]));
            console.log('OK');
        } else if (words[0] === 'endcode' || words[0] === 'flags') {
            const code = endCode(parseInt(words[1], 16), parseInt(words[2], 16));
            if (words[0] === 'endcode') nextEndCode = code;
            else nextFlags = code;
            console.log('OK');
        } else if (words[0] === 'mute') {
            muted = Number(words[1]);
            console.log('OK');
        } else if (words[0] === 'handshake') {
            answerHandshake = words[1] !== 'off';
            console.log('OK');
        } else if (words[0] === 'last') {
            console.log('LAST ' + last.join(' ') + ' ' + requests);
        } else if (words[0] === 'raw') {
            console.log('RAW ' + lastRaw.toString('hex'));
        } else if (words[0] === 'twice') {
            repeatNext = true;
            console.log('OK');
        } else if (words[0] === 'stray') {
            strayNext = words[1];
            console.log('OK');
        } else if (words[0] === 'garble') {
            garble = words[1];
            console.log('OK');
        }
    } catch (e) {
        console.log('ERROR ' + e.message);
    }
});
