// The baseline of bench_opcua_server: a plain node-opcua server exposing the
// same tags as the gateway's server in that benchmark, on 127.0.0.1, security
// None, anonymous.
//   node opcua_baseline_server.js <tags> <changeMs>
// Bench/t0000.. are <tags> Double variables, all changed every <changeMs> ms
// (0: never); Bench/latency is a writable Double nothing else changes.
// Prints {"port":N,"namespaceIndex":I} once listening.
"use strict";
const net = require("net");
const os = require("os");
const fs = require("fs");
const path = require("path");
const opcua = require(process.env.KORDO_PEERS + "/node_modules/node-opcua");

function freePort() {
    return new Promise((resolve, reject) => {
        const s = net.createServer();
        s.once("error", reject);
        s.listen(0, "127.0.0.1", () => {
            const p = s.address().port;
            s.close(() => resolve(p));
        });
    });
}

async function main() {
    const count = Number(process.argv[2] || "0");
    const changeMs = Number(process.argv[3] || "0");
    const port = await freePort();
    const pki = fs.mkdtempSync(path.join(os.tmpdir(), "kordo-opcua-baseline-pki-"));
    const serverCertificateManager = new opcua.OPCUACertificateManager({
        automaticallyAcceptUnknownCertificate: true,
        rootFolder: path.join(pki, "server"),
    });
    await serverCertificateManager.initialize();
    const server = new opcua.OPCUAServer({
        port,
        hostname: "127.0.0.1",
        alternateHostname: ["127.0.0.1"],
        resourcePath: "",
        securityPolicies: [opcua.SecurityPolicy.None],
        securityModes: [opcua.MessageSecurityMode.None],
        allowAnonymous: true,
        serverCertificateManager,
        maxAllowedSessionNumber: 1000,
        maxConnectionsPerEndpoint: 1000,
        serverCapabilities: { maxMonitoredItemsPerSubscription: 100000 },
    });
    await server.initialize();
    const ns = server.engine.addressSpace.registerNamespace("urn:kordo:bench");
    const objects = server.engine.addressSpace.rootFolder.objects;
    const folder = ns.addFolder(objects, { browseName: "Bench", nodeId: "s=Bench" });
    const variable = (name) => ns.addVariable({
        componentOf: folder,
        browseName: name,
        nodeId: "s=Bench/" + name,
        dataType: opcua.DataType.Double,
        accessLevel: "CurrentRead | CurrentWrite",
        userAccessLevel: "CurrentRead | CurrentWrite",
        minimumSamplingInterval: 0,
        value: new opcua.Variant({ dataType: opcua.DataType.Double, value: 0 }),
    });
    const vars = [];
    for (let i = 0; i < count; ++i) vars.push(variable("t" + String(i).padStart(4, "0")));
    variable("latency");
    let tick = 0;
    if (changeMs > 0) {
        setInterval(() => {
            tick += 1;
            for (const v of vars) v.setValueFromSource(new opcua.Variant({ dataType: opcua.DataType.Double, value: tick }));
        }, changeMs);
    }
    await server.start();
    process.stdout.write(JSON.stringify({ port, namespaceIndex: ns.index }) + "\n");
    process.on("SIGTERM", () => process.exit(0));
}

main().catch((e) => {
    process.stdout.write(JSON.stringify({ error: String(e) }) + "\n");
    process.exit(1);
});
