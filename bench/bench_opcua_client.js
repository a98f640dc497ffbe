// Baseline for bench_opcua: node-opcua's own client against the same server.
//   node bench_opcua_client.js <endpointUrl> <namespaceIndex> writes|notifications <seconds> [fastCount]
// Prints one JSON line: {"rate": <operations per second>}.
"use strict";
const path = require("path");
const peers = process.env.KORDO_TEST_PEERS || path.join(__dirname, "..", "tests", "peers");
const opcua = require(path.join(peers, "node_modules", "node-opcua"));

async function main() {
    const [url, nsText, what, secondsText, fastText] = process.argv.slice(2);
    const ns = Number(nsText);
    const seconds = Number(secondsText);
    const client = opcua.OPCUAClient.create({ endpointMustExist: false, requestedSessionTimeout: 60000 });
    await client.connect(url);
    const session = await client.createSession();
    let rate = 0;
    if (what === "writes") {
        const nodeId = `ns=${ns};s=Scalars.Double`;
        const end = Date.now() + seconds * 1000;
        let count = 0;
        const started = process.hrtime.bigint();
        while (Date.now() < end) {
            const st = await session.write({
                nodeId,
                attributeId: opcua.AttributeIds.Value,
                value: { value: { dataType: opcua.DataType.Double, value: count } },
            });
            if (st !== opcua.StatusCodes.Good) throw new Error("write failed: " + st.toString());
            count += 1;
        }
        rate = count / (Number(process.hrtime.bigint() - started) / 1e9);
    } else {
        const fast = Number(fastText);
        const sub = await session.createSubscription2({
            requestedPublishingInterval: 10,
            requestedMaxKeepAliveCount: 10,
            requestedLifetimeCount: 1000,
            maxNotificationsPerPublish: 0,
            publishingEnabled: true,
        });
        let count = 0;
        const items = [];
        for (let i = 0; i < fast; ++i) {
            items.push({ nodeId: `ns=${ns};s=Fast.F${String(i).padStart(3, "0")}`, attributeId: opcua.AttributeIds.Value });
        }
        const group = await sub.monitorItems(items, { samplingInterval: 10, queueSize: 1, discardOldest: true },
                                             opcua.TimestampsToReturn.Both);
        group.on("changed", () => { count += 1; });
        await new Promise((r) => setTimeout(r, 1000));  // let the first values settle
        const startCount = count;
        const started = process.hrtime.bigint();
        await new Promise((r) => setTimeout(r, seconds * 1000));
        rate = (count - startCount) / (Number(process.hrtime.bigint() - started) / 1e9);
        await sub.terminate();
    }
    await session.close();
    await client.disconnect();
    process.stdout.write(JSON.stringify({ rate }) + "\n");
    process.exit(0);
}

main().catch((e) => {
    process.stderr.write(String((e && e.stack) || e) + "\n");
    process.exit(1);
});
