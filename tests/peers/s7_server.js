// An S7 controller on 127.0.0.1 for the driver's tests, served by snap7.
// Usage: node s7_server.js <port>
// Prints "READY <port>" once listening. Commands on stdin, one per line:
//   get <DB|MK|PE|PA> [dbNumber]   -> "AREA <hex bytes>"
//   set <DB|MK|PE|PA> [dbNumber] <hex bytes>  -> "OK"
const snap7 = require('node-snap7');
const readline = require('readline');

const port = Number(process.argv[2] || 102);
const server = new snap7.S7Server();
server.SetParam(server.LocalPort, port);

const areas = {PE: server.srvAreaPE, PA: server.srvAreaPA, MK: server.srvAreaMK, DB: server.srvAreaDB};

// Known contents that the tests read back.
const db1 = Buffer.alloc(64);
db1.writeInt16BE(-2, 0);        // DB1.DBW0 = -2, DB1.DBW0:UINT = 65534
db1.writeFloatBE(1.5, 4);       // DB1.DBD4 = 1.5
db1.writeInt32BE(-100000, 8);   // DB1.DBD8:DINT
db1[12] = 0xA5;                 // DB1.DBB12, bits 0,2,5,7 set
for (let i = 0; i < 20; ++i) db1.writeInt16BE(1000 + i, 20 + 2 * i);  // DB1.DBW20..DBW58
const db10 = Buffer.alloc(2048);
for (let i = 0; i < 1000; ++i) db10.writeInt16BE(i, 2 * i);           // DB10.DBW(2i) = i
const mk = Buffer.alloc(32);
mk[3] = 0x02;                   // M3.1
mk.writeUInt16BE(4321, 4);      // MW4
const pe = Buffer.alloc(8);
pe[0] = 0x81;                   // I0.0 and I0.7
const pa = Buffer.alloc(8);
pa[2] = 0x08;                   // Q2.3

server.RegisterArea(server.srvAreaDB, 1, db1);
server.RegisterArea(server.srvAreaDB, 10, db10);
server.RegisterArea(server.srvAreaMK, mk);
server.RegisterArea(server.srvAreaPE, pe);
server.RegisterArea(server.srvAreaPA, pa);

function areaArgs(words) {
    const code = areas[words[1]];
    return code === server.srvAreaDB ? [code, Number(words[2])] : [code];
}

if (!server.StartTo('127.0.0.1')) {
    console.log('FAILED ' + server.ErrorText(server.LastError()));
    process.exit(1);
}
console.log('READY ' + port);

readline.createInterface({input: process.stdin}).on('line', (line) => {
    const words = line.trim().split(/\s+/);
    try {
        if (words[0] === 'get') {
            console.log('AREA ' + server.GetArea(...areaArgs(words)).toString('hex'));
        } else if (words[0] === 'set') {
            server.SetArea(...areaArgs(words), Buffer.from(words[words.length - 1], 'hex'));
            console.log('OK');
        }
    } catch (e) {
        console.log('ERROR ' + e.message);
    }
});
const stop = () => { server.Stop(); process.exit(0); };
process.on('SIGTERM', stop);
// Ends with the test that started it, even when that test was killed.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) stop(); }, 500);
