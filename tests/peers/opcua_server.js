// OPC UA test server for Kordo's OPC UA client tests, on 127.0.0.1.
//
//   node opcua_server.js --port N [--pki DIR] [--policies None,Basic256Sha256,...]
//                        [--modes None,Sign,SignAndEncrypt] [--user NAME:PASSWORD]
//
// Prints one JSON line when listening: {"port":N,"endpointUrl":"...","certificate":"<DER base64>"}.
// Address space, namespace "urn:kordo:test" (index in "namespaceIndex"), all nodes with string ids:
//   Objects/Scalars/<Type>  one writable variable per scalar type (Boolean..String, DateTime, ByteString, ...)
//   Objects/Dynamic/Counter Int32 that counts up every 50 ms
//   Objects/Many/Item00..Item59  60 variables, for browsing in pages
//   Objects/Fast/F000..          with --fast N: N Double variables, each changed every 10 ms (benchmarks)
"use strict";
const path = require("path");
const os = require("os");
const fs = require("fs");
const opcua = require("node-opcua");

function arg(name, fallback) {
    const i = process.argv.indexOf("--" + name);
    return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const SCALARS = [
    ["Boolean", opcua.DataType.Boolean, false],
    ["SByte", opcua.DataType.SByte, -5],
    ["Byte", opcua.DataType.Byte, 5],
    ["Int16", opcua.DataType.Int16, -1234],
    ["UInt16", opcua.DataType.UInt16, 1234],
    ["Int32", opcua.DataType.Int32, -123456],
    ["UInt32", opcua.DataType.UInt32, 123456],
    ["Int64", opcua.DataType.Int64, [0xffffffff, 0xfffffff0]],
    ["UInt64", opcua.DataType.UInt64, [1, 2]],
    ["Float", opcua.DataType.Float, 1.5],
    ["Double", opcua.DataType.Double, 2.25],
    ["String", opcua.DataType.String, "hello"],
    ["DateTime", opcua.DataType.DateTime, new Date(Date.UTC(2024, 0, 2, 3, 4, 5))],
    ["ByteString", opcua.DataType.ByteString, Buffer.from([1, 2, 3])],
    ["Guid", opcua.DataType.Guid, "72962B91-FA75-4AE6-8D28-B404DC7DAF63"],
    ["LocalizedText", opcua.DataType.LocalizedText, new opcua.LocalizedText({ locale: "en", text: "text" })],
    ["QualifiedName", opcua.DataType.QualifiedName, new opcua.QualifiedName({ namespaceIndex: 0, name: "qn" })],
    ["NodeId", opcua.DataType.NodeId, opcua.coerceNodeId("ns=1;s=Target")],
    ["StatusCode", opcua.DataType.StatusCode, opcua.StatusCodes.Good],
];

async function main() {
    // The test reserves the port: one picked here and closed again could be
    // taken before the server listens on it.
    const port = Number(arg("port", "0"));
    if (!(port > 0 && port < 65536)) throw new Error("--port N is required");
    const pki = arg("pki", fs.mkdtempSync(path.join(os.tmpdir(), "kordo-opcua-pki-")));
    const policies = arg("policies", "None").split(",").map((p) => opcua.SecurityPolicy[p]);
    const modes = arg("modes", "None").split(",").map((m) => opcua.MessageSecurityMode[m]);
    const user = arg("user", "");
    const [userName, password] = user ? [user.slice(0, user.indexOf(":")), user.slice(user.indexOf(":") + 1)] : ["", ""];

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
        allowAnonymous: true,
        serverCertificateManager,
        userManager: {
            isValidUser: (u, p) => userName !== "" && u === userName && p === password,
        },
        buildInfo: { productName: "KordoTestServer" },
        serverInfo: { applicationUri: "urn:kordo:test:server" },
    });
    await server.initialize();

    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.registerNamespace("urn:kordo:test");
    const objects = addressSpace.rootFolder.objects;

    const scalars = ns.addFolder(objects, { browseName: "Scalars", nodeId: "s=Scalars" });
    for (const [name, dataType, initial] of SCALARS) {
        ns.addVariable({
            componentOf: scalars,
            browseName: name,
            nodeId: "s=Scalars." + name,
            dataType,
            accessLevel: "CurrentRead | CurrentWrite",
            userAccessLevel: "CurrentRead | CurrentWrite",
            value: new opcua.Variant({ dataType, arrayType: opcua.VariantArrayType.Scalar, value: initial }),
        });
    }
    ns.addVariable({
        componentOf: scalars,
        browseName: "ReadOnly",
        nodeId: "s=Scalars.ReadOnly",
        dataType: opcua.DataType.Int32,
        accessLevel: "CurrentRead",
        userAccessLevel: "CurrentRead",
        value: new opcua.Variant({ dataType: opcua.DataType.Int32, value: 7 }),
    });
    ns.addVariable({
        componentOf: scalars,
        browseName: "Int32Array",
        nodeId: "s=Scalars.Int32Array",
        dataType: opcua.DataType.Int32,
        valueRank: 1,
        arrayDimensions: [3],
        accessLevel: "CurrentRead | CurrentWrite",
        userAccessLevel: "CurrentRead | CurrentWrite",
        value: new opcua.Variant({ dataType: opcua.DataType.Int32, arrayType: opcua.VariantArrayType.Array, value: [1, 2, 3] }),
    });

    const dynamic = ns.addFolder(objects, { browseName: "Dynamic", nodeId: "s=Dynamic" });
    let counter = 0;
    const counterVar = ns.addVariable({
        componentOf: dynamic,
        browseName: "Counter",
        nodeId: "s=Dynamic.Counter",
        dataType: opcua.DataType.Int32,
        value: new opcua.Variant({ dataType: opcua.DataType.Int32, value: 0 }),
    });
    const timer = setInterval(() => {
        counter += 1;
        counterVar.setValueFromSource(new opcua.Variant({ dataType: opcua.DataType.Int32, value: counter }));
    }, 50);

    const many = ns.addFolder(objects, { browseName: "Many", nodeId: "s=Many" });
    for (let i = 0; i < 60; ++i) {
        const name = "Item" + String(i).padStart(2, "0");
        ns.addVariable({
            componentOf: many,
            browseName: name,
            nodeId: "s=Many." + name,
            dataType: opcua.DataType.Double,
            value: new opcua.Variant({ dataType: opcua.DataType.Double, value: i }),
        });
    }

    const fastCount = Number(arg("fast", "0"));
    const fastTimers = [];
    if (fastCount > 0) {
        const fast = ns.addFolder(objects, { browseName: "Fast", nodeId: "s=Fast" });
        const vars = [];
        for (let i = 0; i < fastCount; ++i) {
            const name = "F" + String(i).padStart(3, "0");
            vars.push(ns.addVariable({
                componentOf: fast,
                browseName: name,
                nodeId: "s=Fast." + name,
                dataType: opcua.DataType.Double,
                minimumSamplingInterval: 0,
                value: new opcua.Variant({ dataType: opcua.DataType.Double, value: 0 }),
            }));
        }
        let tick = 0;
        fastTimers.push(setInterval(() => {
            tick += 1;
            for (const v of vars) v.setValueFromSource(new opcua.Variant({ dataType: opcua.DataType.Double, value: tick }));
        }, 10));
    }

    await server.start();
    const endpointUrl = `opc.tcp://127.0.0.1:${port}`;
    const certificate = server.getCertificate ? server.getCertificate() : Buffer.alloc(0);
    process.stdout.write(JSON.stringify({ port, endpointUrl, namespaceIndex: ns.index, certificate: certificate.toString("base64") }) + "\n");

    const stop = async () => {
        clearInterval(timer);
        fastTimers.forEach(clearInterval);
        try {
            await server.shutdown(0);
        } finally {
            process.exit(0);
        }
    };
    process.on("SIGTERM", stop);
    process.on("SIGINT", stop);
    process.stdin.on("end", stop);
    process.stdin.resume();
}

main().catch((e) => {
    process.stderr.write(String((e && e.stack) || e) + "\n");
    process.exit(1);
});
