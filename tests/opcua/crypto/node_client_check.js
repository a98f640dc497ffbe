// Connects a node-opcua client with a given application certificate and key,
// reads one value and prints "RESULT <status> <value>", or "ERROR <text>".
//
//   node node_client_check.js <endpointUrl> <policy> <mode> <certFile> <keyFile> <pkiDir> <applicationUri> <nodeId>
"use strict";
const opcua = require("node-opcua");

async function main() {
    const [endpointUrl, policy, mode, certificateFile, privateKeyFile, pkiDir, applicationUri, nodeId] =
        process.argv.slice(2);
    const clientCertificateManager = new opcua.OPCUACertificateManager({
        rootFolder: pkiDir,
        automaticallyAcceptUnknownCertificate: true,
    });
    await clientCertificateManager.initialize();
    const client = opcua.OPCUAClient.create({
        applicationName: "KordoCertificateCheck",
        applicationUri,
        securityPolicy: opcua.SecurityPolicy[policy],
        securityMode: opcua.MessageSecurityMode[mode],
        certificateFile,
        privateKeyFile,
        clientCertificateManager,
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    });
    await client.connect(endpointUrl);
    const session = await client.createSession();
    const dataValue = await session.read({ nodeId, attributeId: opcua.AttributeIds.Value });
    process.stdout.write(`RESULT ${dataValue.statusCode.name} ${dataValue.value.value}\n`);
    await session.close();
    await client.disconnect();
}

main().then(
    () => process.exit(0),
    (e) => {
        process.stdout.write(`ERROR ${(e && e.message) || e}\n`);
        process.exit(1);
    },
);
