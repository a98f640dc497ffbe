// An OPC UA server standing in for a device that Kordo's OPC UA device
// connection reads and writes, on 127.0.0.1.
//
//   node opcua_device_server.js --port N --pki DIR [--modes None,Sign,SignAndEncrypt]
//                               [--policies None,Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss]
//                               [--users name:password,...] [--slow-write-ms MS]
//
// With --users, sessions must sign in with one of those user names and
// passwords; anonymous sessions are refused.
// The certificate lives in DIR: the same DIR keeps it across restarts, a new
// DIR makes a new one. Prints one line when listening:
//   READY {"port":N,"namespaceIndex":I,"fingerprint":"<sha256 of the DER certificate>","pid":P}
// Address space, namespace "urn:kordo:device":
//   Objects/Plant/Line1/Speed     Double, a new value every 100 ms
//   Objects/Plant/Line1/Setpoint  Int16, writable
//   Objects/Plant/Line1/Valve     Boolean, writable
//   Objects/Plant/Line1/Counter   UInt32 with node id "s=Line1.Counter", counts every 100 ms
//   Objects/Plant/Line1/Level     Float with the numeric node id "i=5001", writable
//   Objects/Plant/Line1/Limit     Int32, writable, keeps at most 100 of what it is given
//   Objects/Plant/Line1/Slow      Int32, writable, answers a write --slow-write-ms (15000) after it came
//   Objects/Pump, Objects/Pump    two folders with the same display name
// Commands on stdin, one per line:
//   get <Setpoint|Valve|Speed|Counter|Level|Limit|Slow>  ->  VALUE <name> {"dataType":"Int16","value":...}
//   sampling                            ->  SAMPLING [{"nodeId":"...","samplingInterval":ms}, ...]
//   sessions                            ->  SESSIONS [{"policy":"<uri>","mode":"SignAndEncrypt","user":"name"}, ...]
//                                           (activated sessions; user is empty for anonymous ones)
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const readline = require("readline");
const opcua = require("node-opcua");

function arg(name, fallback) {
    const i = process.argv.indexOf("--" + name);
    return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

async function main() {
    const port = Number(arg("port", "0"));
    const pki = arg("pki", "");
    if (!port || !pki) throw new Error("usage: --port N --pki DIR");
    fs.mkdirSync(pki, { recursive: true });
    const policies = arg("policies", "None,Basic256Sha256").split(",").map((p) => opcua.SecurityPolicy[p]);
    const modes = arg("modes", "None,Sign,SignAndEncrypt").split(",").map((m) => opcua.MessageSecurityMode[m]);
    const users = new Map(
        arg("users", "")
            .split(",")
            .filter((u) => u.includes(":"))
            .map((u) => [u.slice(0, u.indexOf(":")), u.slice(u.indexOf(":") + 1)]));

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
        securityPolicies: policies,
        securityModes: modes,
        allowAnonymous: users.size === 0,
        userManager: { isValidUser: (name, password) => users.has(name) && users.get(name) === password },
        serverCertificateManager,
        buildInfo: { productName: "KordoDeviceServer" },
        serverInfo: { applicationUri: "urn:kordo:test:device" },
    });
    await server.initialize();

    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.registerNamespace("urn:kordo:device");
    const objects = addressSpace.rootFolder.objects;
    const plant = ns.addFolder(objects, { browseName: "Plant", nodeId: "s=Plant" });
    const line = ns.addFolder(plant, { browseName: "Line1", nodeId: "s=Plant.Line1" });
    ns.addFolder(objects, { browseName: "Pump", nodeId: "s=PumpA" });
    ns.addFolder(objects, { browseName: "Pump", nodeId: "s=PumpB" });

    const variables = {};
    const add = (name, nodeId, dataType, value, writable) => {
        variables[name] = ns.addVariable({
            componentOf: line,
            browseName: name,
            nodeId,
            dataType,
            accessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
            userAccessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
            value: new opcua.Variant({ dataType, value }),
        });
    };
    add("Speed", "s=Plant.Line1.Speed", opcua.DataType.Double, 0, false);
    add("Setpoint", "s=Plant.Line1.Setpoint", opcua.DataType.Int16, 0, true);
    add("Valve", "s=Plant.Line1.Valve", opcua.DataType.Boolean, true, true);
    add("Counter", "s=Line1.Counter", opcua.DataType.UInt32, 0, false);
    add("Level", "i=5001", opcua.DataType.Float, 1.5, true);
    let limit = 0;
    variables.Limit = ns.addVariable({
        componentOf: line,
        browseName: "Limit",
        nodeId: "s=Plant.Line1.Limit",
        dataType: opcua.DataType.Int32,
        accessLevel: "CurrentRead | CurrentWrite",
        userAccessLevel: "CurrentRead | CurrentWrite",
        value: {
            get: () => new opcua.Variant({ dataType: opcua.DataType.Int32, value: limit }),
            set: (variant) => {
                limit = Math.min(variant.value, 100);
                return opcua.StatusCodes.Good;
            },
        },
    });

    const slowWriteMs = Number(arg("slow-write-ms", "15000"));
    let slow = 0;
    variables.Slow = ns.addVariable({
        componentOf: line,
        browseName: "Slow",
        nodeId: "s=Plant.Line1.Slow",
        dataType: opcua.DataType.Int32,
        accessLevel: "CurrentRead | CurrentWrite",
        userAccessLevel: "CurrentRead | CurrentWrite",
        value: {
            get: () => new opcua.Variant({ dataType: opcua.DataType.Int32, value: slow }),
            set: (variant, callback) => {
                setTimeout(() => {
                    slow = variant.value;
                    callback(null, opcua.StatusCodes.Good);
                }, slowWriteMs);
            },
        },
    });

    let tick = 0;
    const timer = setInterval(() => {
        tick += 1;
        variables.Speed.setValueFromSource(new opcua.Variant({ dataType: opcua.DataType.Double, value: tick * 0.5 }));
        variables.Counter.setValueFromSource(new opcua.Variant({ dataType: opcua.DataType.UInt32, value: tick }));
    }, 100);

    await server.start();
    const der = server.getCertificate();
    const fingerprint = crypto.createHash("sha256").update(der).digest("hex");
    process.stdout.write("READY " + JSON.stringify({ port, namespaceIndex: ns.index, fingerprint, pid: process.pid }) + "\n");

    const samplings = () => {
        const out = [];
        for (const session of Object.values(server.engine._sessions || {})) {
            const subscriptions = session.publishEngine ? session.publishEngine.subscriptions : [];
            for (const subscription of subscriptions) {
                for (const item of subscription.monitoredItems.values()) {
                    out.push({ nodeId: item.itemToMonitor.nodeId.toString(), samplingInterval: item.samplingInterval });
                }
            }
        }
        return out;
    };
    const sessions = () => {
        const out = [];
        for (const session of Object.values(server.engine._sessions || {})) {
            if (session.status !== "active") continue;
            const channel = session.channel || {};
            const token = session.userIdentityToken || {};
            out.push({
                policy: String(channel.securityPolicy || ""),
                mode: opcua.MessageSecurityMode[channel.securityMode] || String(channel.securityMode),
                user: token.userName || "",
            });
        }
        return out;
    };
    readline.createInterface({ input: process.stdin }).on("line", (text) => {
        const [command, name] = text.trim().split(/\s+/);
        if (command === "get" && variables[name]) {
            const value = variables[name].readValue().value;
            process.stdout.write(
                "VALUE " + name + " " + JSON.stringify({ dataType: opcua.DataType[value.dataType], value: value.value }) + "\n");
        } else if (command === "sampling") {
            process.stdout.write("SAMPLING " + JSON.stringify(samplings()) + "\n");
        } else if (command === "sessions") {
            process.stdout.write("SESSIONS " + JSON.stringify(sessions()) + "\n");
        }
    });

    const stop = async () => {
        clearInterval(timer);
        try {
            await server.shutdown(0);
        } finally {
            process.exit(0);
        }
    };
    process.on("SIGTERM", stop);
    process.on("SIGINT", stop);
    process.stdin.on("end", stop);
}

main().catch((e) => {
    process.stderr.write(String((e && e.stack) || e) + "\n");
    process.exit(1);
});
