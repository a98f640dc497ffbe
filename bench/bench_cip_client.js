// The baseline of bench_cip: the npm st-ethernet-ip client reading Tag0 to
// Tag<count-1> of the Logix simulator as one tag group (its Multiple Service
// Packet reads), as many cycles as asked.
// Usage: node bench_cip_client.js <host> <count> <cycles>  -> "CYCLE_US <mean>"
const { Controller, TagGroup } = require(process.env.KORDO_PEERS + '/node_modules/st-ethernet-ip');

const [host, count, cycles] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];

(async () => {
  const plc = new Controller();
  try {
    await plc.connect(host, 0);
    const group = new TagGroup();
    for (let i = 0; i < count; ++i) group.add(plc.newTag(`Tag${i}`));
    await plc.readTagGroup(group);  // warm: the first pass learns the types
    const started = process.hrtime.bigint();
    for (let c = 0; c < cycles; ++c) await plc.readTagGroup(group);
    const micros = Number(process.hrtime.bigint() - started) / 1000 / cycles;
    console.log('CYCLE_US ' + micros.toFixed(1));
  } catch (e) {
    console.log('FAILED ' + (e && e.message ? e.message : e));
  }
  try { await plc.disconnect(); } catch (e) { /* closing */ }
  process.exit(0);
})();
