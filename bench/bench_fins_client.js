// The baseline of bench_fins: the npm omron-fins client reading what the
// driver's bit-heavy cycle reads as a good client would (the bits' words in
// one read, the data words in another), one request at a time, as many
// cycles as asked.
// Usage: node bench_fins_client.js <port> <udp|tcp> <cycles> <bits> <words>  -> "CYCLE_US <mean>"
const fins = require(process.env.KORDO_PEERS + '/node_modules/omron-fins');

const [port, protocol, cycles, bits, words] = [Number(process.argv[2]), process.argv[3], ...process.argv.slice(4).map(Number)];
const client = fins.FinsClient(port, '127.0.0.1', {protocol, timeout: 2000, DA1: 1, SA1: 2, autoConnect: false});
// The bits are CIO100.00 upwards, 16 to a word.
const requests = [['CIO100', Math.ceil(bits / 16)], ['D1000', words]];

function read([address, count]) {
    return new Promise((resolve, reject) => client.read(address, count, (err, msg) => {
        if (err || !msg || !msg.response || msg.response.endCode !== '0000') reject(err || new Error('refused'));
        else resolve();
    }));
}

client.on('error', (e) => {
    console.log('FAILED ' + e);
    process.exit(1);
});
client.on('open', () => setTimeout(async () => {
    try {
        const started = process.hrtime.bigint();
        for (let c = 0; c < cycles; ++c) {
            for (const request of requests) await read(request);
        }
        const micros = Number(process.hrtime.bigint() - started) / 1000 / cycles;
        console.log('CYCLE_US ' + micros.toFixed(1));
    } catch (e) {
        console.log('FAILED ' + e);
    }
    process.exit(0);
}, 50));
client.connect();
