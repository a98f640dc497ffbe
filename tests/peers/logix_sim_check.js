'use strict';
// Checks the Logix simulator with an independent EtherNet/IP client
// (st-ethernet-ip). That client always dials port 44818, so the simulator is
// started on a loopback address of its own. Two passes, one with connected
// messaging after a Forward Open and one with unconnected messages only, each
// reading the listing, atomic, string, structure (through its template) and
// program-scope tags and writing a DINT and a REAL. Prints PASS or FAIL <reason>.
const { spawn } = require('child_process');
const path = require('path');
const { Controller } = require('st-ethernet-ip');

const host = process.argv[2] || `127.0.${10 + Math.floor(Math.random() * 200)}.${1 + Math.floor(Math.random() * 250)}`;

function startSim() {
  return new Promise((resolve, reject) => {
    const sim = spawn(process.execPath, [path.join(__dirname, 'logix_sim.js'), '--host', host, '--port', '44818'], { stdio: ['pipe', 'pipe', 'inherit'] });
    sim.stdout.on('data', (d) => { if (String(d).startsWith('READY')) resolve(sim); });
    sim.on('exit', (code) => reject(new Error(`simulator exited ${code}`)));
  });
}

function check(cond, what) { if (!cond) throw new Error(what); }

function simStats(sim) {
  return new Promise((resolve) => {
    const onData = (d) => {
      const line = String(d).split('\n').find((l) => l.startsWith('STATS '));
      if (!line) return;
      sim.stdout.off('data', onData);
      resolve(JSON.parse(line.slice(6)));
    };
    sim.stdout.on('data', onData);
    sim.stdin.write('stats\n');
  });
}

// One pass over the controller, with connected messaging (after a Forward
// Open) or with unconnected messages only.
async function pass(connected) {
  const sim = await startSim();
  const plc = new Controller(connected);
  const mode = connected ? 'connected' : 'unconnected';
  try {
    await plc.connect(host, 0);
    const names = plc.tagList.map ? plc.tagList.map((t) => t.name) : [];
    for (const n of ['Count', 'Ratio', 'Label', 'Motor1', 'Line1', 'Arr']) check(names.includes(n), `${mode}: listing lacks ${n}: ${names}`);

    const count = plc.newTag('Count');
    await plc.readTag(count);
    check(count.value === 42, `${mode}: Count read ${count.value}`);
    count.value = 4711;
    await plc.writeTag(count);
    const again = plc.newTag('Count');
    await plc.readTag(again);
    check(again.value === 4711, `${mode}: Count after write ${again.value}`);

    const ratio = plc.newTag('Ratio');
    await plc.readTag(ratio);
    check(Math.abs(ratio.value - 1.5) < 1e-6, `${mode}: Ratio read ${ratio.value}`);
    ratio.value = 2.25;
    await plc.writeTag(ratio);
    const ratioAgain = plc.newTag('Ratio');
    await plc.readTag(ratioAgain);
    check(Math.abs(ratioAgain.value - 2.25) < 1e-6, `${mode}: Ratio after write ${ratioAgain.value}`);

    const label = plc.newTag('Label');
    await plc.readTag(label);
    check(label.value === 'hello', `${mode}: Label read ${JSON.stringify(label.value)}`);

    const motor = plc.newTag('Motor1');
    await plc.readTag(motor);
    check(Math.abs(motor.value.Speed - 12.5) < 1e-6, `${mode}: Motor1.Speed ${JSON.stringify(motor.value)}`);
    check(motor.value.Count === 7, `${mode}: Motor1.Count ${motor.value.Count}`);
    check(motor.value.Running === true && motor.value.Fault === false, `${mode}: Motor1 bits ${JSON.stringify(motor.value)}`);
    check(motor.value.Name === 'Pump', `${mode}: Motor1.Name ${JSON.stringify(motor.value.Name)}`);

    const step = plc.newTag('Step', 'Main');
    await plc.readTag(step);
    check(step.value === 5, `${mode}: Program:Main.Step ${step.value}`);

    const stats = await simStats(sim);
    if (connected) check(stats.forwardOpens >= 1 && stats.connectedFrames > 0, `${mode}: ${JSON.stringify(stats)}`);
    else check(stats.connectedFrames === 0 && stats.unconnectedFrames > 0, `${mode}: ${JSON.stringify(stats)}`);
  } finally {
    try { await plc.disconnect(); } catch (e) { /* closing */ }
    // The next pass listens on the same address.
    await new Promise((resolve) => { sim.once('exit', resolve); sim.kill(); });
  }
}

(async () => {
  try {
    await pass(true);
    await pass(false);
    console.log('PASS');
  } catch (e) {
    console.log(`FAIL ${e && e.message ? e.message : e}`);
  }
  process.exit(0);
})().catch((e) => { console.log(`FAIL ${e.message}`); process.exit(0); });
