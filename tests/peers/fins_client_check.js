// Checks fins_server.js with an independent FINS client (npm omron-fins).
// Usage: node fins_client_check.js <port> <udp|tcp>
// Prints "PASS <name>" or "FAIL <name> <details>" per check, then "DONE ok" or "DONE failed".
const fins = require('omron-fins');

const port = Number(process.argv[2]);
const protocol = process.argv[3] || 'udp';
const client = fins.FinsClient(port, '127.0.0.1', {protocol, timeout: 2000, DA1: 1, SA1: 2, autoConnect: false});

let failed = false;
function report(name, ok, details) {
    if (!ok) failed = true;
    console.log(ok ? `PASS ${name}` : `FAIL ${name} ${details}`);
}

function call(method, ...args) {
    return new Promise((resolve) => client[method](...args, (err, msg) => resolve({err, msg})));
}

// [name, command args, expected end code, expected values (or null)]
const steps = [
    ['reads words', ['read', 'D100', 4], '0000', [-2, 2, 1, 0]],
    ['reads the work area', ['read', 'W5', 1], '0000', [4660]],
    ['reads the holding area', ['read', 'H7', 1], '0000', [7]],
    ['reads the auxiliary area', ['read', 'A3', 1], '0000', [-32768]],
    ['reads bits', ['read', 'CIO12.2', 3], '0000', [0, 1, 0]],
    ['writes words', ['write', 'D300', [1234, -5]], '0000', null],
    ['reads the written words', ['read', 'D300', 2], '0000', [1234, -5]],
    ['writes bits', ['write', 'W20.4', [true, false, 1]], '0000', null],
    ['reads the written bits', ['read', 'W20.3', 5], '0000', [0, 1, 0, 1, 0]],
    ['keeps the other bits of a word', ['read', 'W20', 1], '0000', [0x50]],
    ['refuses a read past the area', ['read', 'D65535', 2], '1103', null],
    ['refuses a command it does not serve', ['readMultiple', ['D0', 'W5']], '0401', null],
];

client.on('error', (e) => report('client', false, String(e)));
client.on('open', () => setTimeout(async () => {
    for (const [name, [method, ...args], endCode, values] of steps) {
        const {err, msg} = await call(method, ...args);
        const response = (msg && msg.response) || {};
        const got = response.values;
        const ok = !err && response.endCode === endCode &&
                   (values === null || JSON.stringify(Array.from(got || [], Number)) === JSON.stringify(values));
        report(name, ok, `err=${err} endCode=${response.endCode} values=${JSON.stringify(got)}`);
    }
    console.log(failed ? 'DONE failed' : 'DONE ok');
    client.disconnect();
    process.exit(0);
}, 50));
client.connect();
