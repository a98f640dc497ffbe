// The baseline of bench_s7: a bare snap7 client reading the same 1,000 words
// in requests of 19 or 20 items, as many cycles as asked.
// Usage: node bench_s7_snap7_client.js <port> <pduSize> <cycles>  -> "CYCLE_US <mean>"
const snap7 = require(process.env.KORDO_PEERS + '/node_modules/node-snap7');

const [port, pduSize, cycles] = process.argv.slice(2).map(Number);
const client = new snap7.S7Client();
client.SetParam(client.RemotePort, port);
client.SetParam(client.PDURequest, pduSize);
if (!client.ConnectTo('127.0.0.1', 0, 1)) {
    console.log('FAILED ' + client.ErrorText(client.LastError()));
    process.exit(1);
}
const per = client.PDULength() <= 251 ? Math.floor((client.PDULength() - 12) / 12) : 20;
const batches = [];
for (let first = 0; first < 1000; first += per) {
    const vars = [];
    for (let i = first; i < Math.min(first + per, 1000); ++i)
        vars.push({Area: client.S7AreaDB, WordLen: client.S7WLByte, DBNumber: 10, Start: 2 * i, Amount: 2});
    batches.push(vars);
}
const started = process.hrtime.bigint();
for (let c = 0; c < cycles; ++c) {
    for (const vars of batches) {
        if (!client.ReadMultiVars(vars)) {
            console.log('FAILED ' + client.ErrorText(client.LastError()));
            process.exit(1);
        }
    }
}
const micros = Number(process.hrtime.bigint() - started) / 1000 / cycles;
console.log('CYCLE_US ' + micros.toFixed(1));
client.Disconnect();
