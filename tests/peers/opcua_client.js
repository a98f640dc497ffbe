// node-opcua client driven line by line, for the tests of Kordo's OPC UA server.
//
//   node opcua_client.js
//
// Reads one JSON command per stdin line and prints one JSON line per command,
// beginning {"id":<the command's id>, ...}. Data changes of subscribed items
// arrive as {"event":"change","nodeId":...,"value":...,"status":...}.
// Commands (all take "id"):
//   connect     {url, mode?: None|Sign|SignAndEncrypt, policy?: None|Basic256Sha256|..., user?, password?,
//                certificateFile?, privateKeyFile?, tokenLifetime? (ms, renewed at 75%)}
//   browse      {nodeId, max?}        -> refs [{nodeId, browseName, nodeClass}], pages through BrowseNext
//   read        {nodeId, attribute?}  -> status, value, dataType
//   write       {nodeId, dataType, value} -> status
//   translate   {start, path: ["1:Arvane", ...]} -> status, targets
//   register    {nodeIds}             -> registered
//   subscribe   {nodeId, interval?}   -> ok
//   call        {}                    -> status of an unsupported service (Call)
//   endpoints   {url}                 -> endpoints [{mode, policy, tokens}]
//   renewals    {}                    -> count of security tokens renewed since connect
//   disconnect  {}
"use strict";
const readline = require("readline");
const opcua = require("node-opcua");

let client = null;
let session = null;
let subscription = null;
let renewals = 0;

function out(obj) {
    process.stdout.write(JSON.stringify(obj) + "\n");
}

function plain(v) {
    if (v === null || v === undefined) return null;
    if (typeof v === "bigint") return v.toString();
    if (Array.isArray(v)) return v.map(plain);
    if (v instanceof Date) return v.toISOString();
    if (typeof v === "object" && v.toString && v.constructor && v.constructor.name !== "Object") return v.toString();
    return v;
}

function statusName(sc) {
    return sc && sc.name ? sc.name : String(sc);
}

async function connect(cmd) {
    const mode = opcua.MessageSecurityMode[cmd.mode || "None"];
    const policy = opcua.SecurityPolicy[cmd.policy || "None"];
    client = opcua.OPCUAClient.create({
        applicationName: "KordoServerCheck",
        endpointMustExist: false,
        securityMode: mode,
        securityPolicy: policy,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        keepSessionAlive: false,
        certificateFile: cmd.certificateFile,
        privateKeyFile: cmd.privateKeyFile,
        defaultSecureTokenLifetime: cmd.tokenLifetime || 600000,
    });
    renewals = 0;
    client.on("security_token_renewed", () => renewals++);
    await client.connect(cmd.url);
    const identity = cmd.user
        ? { type: opcua.UserTokenType.UserName, userName: cmd.user, password: cmd.password || "" }
        : { type: opcua.UserTokenType.Anonymous };
    session = await client.createSession(identity);
    return { ok: true };
}

async function browse(cmd) {
    session.requestedMaxReferencesPerNode = cmd.max || 0;
    let result = await session.browse({
        nodeId: cmd.nodeId,
        referenceTypeId: "HierarchicalReferences",
        browseDirection: opcua.BrowseDirection.Forward,
        includeSubtypes: true,
        resultMask: 63,
    });
    if (result.statusCode.isNot(opcua.StatusCodes.Good)) return { status: statusName(result.statusCode), refs: [] };
    const refs = [...(result.references || [])];
    let pages = 1;
    while (result.continuationPoint && result.continuationPoint.length) {
        result = await session.browseNext(result.continuationPoint, false);
        refs.push(...(result.references || []));
        pages++;
        if (pages > 1000) break;
    }
    return {
        status: "Good",
        pages,
        refs: refs.map((r) => ({
            nodeId: r.nodeId.toString(),
            browseName: r.browseName.toString(),
            nodeClass: opcua.NodeClass[r.nodeClass],
        })),
    };
}

async function read(cmd) {
    const attributeId = opcua.AttributeIds[cmd.attribute || "Value"];
    const dv = await session.read({ nodeId: cmd.nodeId, attributeId });
    return {
        status: statusName(dv.statusCode),
        value: dv.value ? plain(dv.value.value) : null,
        dataType: dv.value ? opcua.DataType[dv.value.dataType] : null,
    };
}

async function write(cmd) {
    const dataType = opcua.DataType[cmd.dataType];
    let value = cmd.value;
    if (cmd.dataType === "Int64") value = opcua.coerceInt64(value);
    // JSON has no NaN or Infinity: they come as the texts "NaN", "Infinity".
    if ((cmd.dataType === "Double" || cmd.dataType === "Float") && typeof value === "string") value = Number(value);
    const sc = await session.write({
        nodeId: cmd.nodeId,
        attributeId: opcua.AttributeIds.Value,
        value: { value: { dataType, value } },
    });
    return { status: statusName(sc) };
}

async function translate(cmd) {
    const elements = cmd.path.map((p) => "/" + p).join("");
    const bp = opcua.makeBrowsePath(cmd.start, elements);
    const r = await session.translateBrowsePath(bp);
    return { status: statusName(r.statusCode), targets: (r.targets || []).map((t) => t.targetId.toString()) };
}

async function register(cmd) {
    const ids = await session.registerNodes(cmd.nodeIds);
    await session.unregisterNodes(ids);
    return { registered: ids.map((n) => n.toString()) };
}

async function subscribe(cmd) {
    if (!subscription) {
        subscription = await session.createSubscription2({
            requestedPublishingInterval: cmd.interval || 100,
            requestedLifetimeCount: 600,
            requestedMaxKeepAliveCount: 10,
            maxNotificationsPerPublish: 100,
            publishingEnabled: true,
            priority: 1,
        });
    }
    const item = await subscription.monitor(
        { nodeId: cmd.nodeId, attributeId: opcua.AttributeIds.Value },
        { samplingInterval: cmd.interval || 100, discardOldest: true, queueSize: 10 },
        opcua.TimestampsToReturn.Both
    );
    item.on("changed", (dv) =>
        out({
            event: "change",
            nodeId: cmd.nodeId,
            value: dv.value ? plain(dv.value.value) : null,
            status: statusName(dv.statusCode),
        })
    );
    return { ok: true, subscriptionId: subscription.subscriptionId };
}

async function callUnsupported() {
    try {
        const r = await session.call({ objectId: "i=2253", methodId: "i=11492", inputArguments: [] });
        return { status: statusName(r.statusCode) };
    } catch (e) {
        const m = /Bad[A-Za-z]+/.exec(String(e.message));
        return { status: m ? m[0] : String(e.message) };
    }
}

async function endpoints(cmd) {
    const c = opcua.OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
    await c.connect(cmd.url);
    const eps = await c.getEndpoints();
    await c.disconnect();
    return {
        endpoints: eps.map((e) => ({
            mode: opcua.MessageSecurityMode[e.securityMode],
            policy: e.securityPolicyUri.split("#")[1],
            tokens: (e.userIdentityTokens || []).map((t) => opcua.UserTokenType[t.tokenType]),
            tokenPolicies: (e.userIdentityTokens || []).map((t) => (t.securityPolicyUri || "").split("#")[1] || ""),
            hasCertificate: !!(e.serverCertificate && e.serverCertificate.length),
        })),
    };
}

async function disconnect() {
    if (subscription) await subscription.terminate().catch(() => {});
    subscription = null;
    if (session) await session.close().catch(() => {});
    session = null;
    if (client) await client.disconnect();
    client = null;
    return { ok: true };
}

async function renewalCount() {
    return { count: renewals };
}

const ops = { renewals: renewalCount, connect, browse, read, write, translate, register, subscribe, call: callUnsupported, endpoints, disconnect };

const rl = readline.createInterface({ input: process.stdin });
let chain = Promise.resolve();
rl.on("line", (line) => {
    chain = chain.then(async () => {
        let cmd;
        try {
            cmd = JSON.parse(line);
        } catch (e) {
            out({ id: -1, error: "bad json" });
            return;
        }
        const op = ops[cmd.op];
        if (!op) return out({ id: cmd.id, error: "unknown op" });
        try {
            const r = await op(cmd);
            out({ id: cmd.id, ...r });
        } catch (e) {
            const m = /Bad[A-Za-z]+/.exec(String(e.message));
            out({ id: cmd.id, error: String(e.message).split("\n")[0], status: m ? m[0] : "Error" });
        }
    });
});
rl.on("close", () => chain.then(() => disconnect().catch(() => {})).then(() => process.exit(0)));
out({ ready: true });
