'use strict';
// Checks the Logix simulator with an independent EtherNet/IP client
// (st-ethernet-ip). That client always dials port 44818, so the simulator is
// started on a loopback address of its own. Prints PASS or FAIL <reason>.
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

(async () => {
  const sim = await startSim();
  const plc = new Controller();
  try {
    await plc.connect(host, 0);
    const names = plc.tagList.map ? plc.tagList.map((t) => t.name) : [];
    for (const n of ['Count', 'Ratio', 'Label', 'Motor1', 'Line1', 'Arr']) check(names.includes(n), `listing lacks ${n}: ${names}`);

    const count = plc.newTag('Count');
    await plc.readTag(count);
    check(count.value === 42, `Count read ${count.value}`);
    count.value = 4711;
    await plc.writeTag(count);
    const again = plc.newTag('Count');
    await plc.readTag(again);
    check(again.value === 4711, `Count after write ${again.value}`);

    const ratio = plc.newTag('Ratio');
    await plc.readTag(ratio);
    check(Math.abs(ratio.value - 1.5) < 1e-6, `Ratio read ${ratio.value}`);

    const label = plc.newTag('Label');
    await plc.readTag(label);
    check(label.value === 'hello', `Label read ${JSON.stringify(label.value)}`);

    const motor = plc.newTag('Motor1');
    await plc.readTag(motor);
    check(Math.abs(motor.value.Speed - 12.5) < 1e-6, `Motor1.Speed ${JSON.stringify(motor.value)}`);
    check(motor.value.Count === 7, `Motor1.Count ${motor.value.Count}`);
    check(motor.value.Running === true && motor.value.Fault === false, `Motor1 bits ${JSON.stringify(motor.value)}`);
    check(motor.value.Name === 'Pump', `Motor1.Name ${JSON.stringify(motor.value.Name)}`);

    const step = plc.newTag('Step', 'Main');
    await plc.readTag(step);
    check(step.value === 5, `Program:Main.Step ${step.value}`);
    console.log('PASS');
  } catch (e) {
    console.log(`FAIL ${e && e.message ? e.message : e}`);
  } finally {
    try { await plc.disconnect(); } catch (e) { /* closing */ }
    sim.kill();
    process.exit(0);
  }
})().catch((e) => { console.log(`FAIL ${e.message}`); process.exit(0); });
