'use strict';
// A BACnet/IP device on 127.0.0.1:<port> for the gateway's driver tests.
// Usage: node bacnet_device.js <port> <deviceInstance> [no-rpm]
// Prints "READY" when listening and one JSON line per request it serves.
// With "no-rpm" it refuses ReadPropertyMultiple as a device without that
// service does (an Error of class services) and serves ReadProperty alone.
const Bacnet = require('node-bacnet');

const port = Number(process.argv[2]);
const deviceInstance = Number(process.argv[3] || 1234);
const servesRpm = process.argv[4] !== 'no-rpm';
const T = Bacnet.enum.ObjectType;
const A = Bacnet.enum.ApplicationTag;
const PRESENT_VALUE = 85;

// "type:instance" -> application-tagged present-value
const objects = new Map();
const put = (type, instance, tag, value) => objects.set(`${type}:${instance}`, {type: tag, value});
put(T.ANALOG_INPUT, 1, A.REAL, 21.5);
put(T.ANALOG_OUTPUT, 1, A.REAL, 0);
put(T.BINARY_INPUT, 3, A.ENUMERATED, 1);
put(T.BINARY_OUTPUT, 1, A.ENUMERATED, 0);
put(T.BINARY_VALUE, 2, A.ENUMERATED, 1);
for (let i = 0; i < 50; i++) put(T.ANALOG_VALUE, i, A.REAL, i * 1.5);

const client = new Bacnet({port, interface: '127.0.0.1', apduTimeout: 2000});
const report = (line) => process.stdout.write(JSON.stringify(line) + '\n');

client.on('listening', () => process.stdout.write('READY\n'));
client.on('error', (err) => report({error: String(err)}));

client.on('whoIs', (msg) => {
  report({service: 'whoIs'});
  client.iAmResponse(msg.header.sender, deviceInstance, Bacnet.enum.Segmentation.NO_SEGMENTATION, 260);
});

client.on('readProperty', (msg) => {
  const {objectId, property} = msg.payload;
  report({service: 'readProperty', invokeId: msg.invokeId, type: objectId.type, instance: objectId.instance});
  const stored = objects.get(`${objectId.type}:${objectId.instance}`);
  if (!stored || property.id !== PRESENT_VALUE) {
    client.errorResponse(msg.header.sender, msg.service, msg.invokeId, 1, 31);
    return;
  }
  client.readPropertyResponse(msg.header.sender, msg.invokeId, objectId, property, [stored]);
});

client.on('readPropertyMultiple', (msg) => {
  const requested = msg.payload.properties;
  report({service: 'readPropertyMultiple', invokeId: msg.invokeId, objects: requested.length});
  if (!servesRpm) {
    client.errorResponse(msg.header.sender, msg.service, msg.invokeId, Bacnet.enum.ErrorClass.SERVICES,
                         Bacnet.enum.ErrorCode.REJECT_UNRECOGNIZED_SERVICE);
    return;
  }
  const values = requested.map((entry) => ({
    objectId: entry.objectId,
    values: entry.properties.map((p) => {
      const stored = objects.get(`${entry.objectId.type}:${entry.objectId.instance}`);
      if (!stored || p.id !== PRESENT_VALUE) {
        return {property: p, value: [{value: {type: 'BacnetError', errorClass: 1, errorCode: 31}}]};
      }
      return {property: p, value: [stored]};
    }),
  }));
  client.readPropertyMultipleResponse(msg.header.sender, msg.invokeId, values);
});

client.on('writeProperty', (msg) => {
  const {objectId, value} = msg.payload;
  const key = `${objectId.type}:${objectId.instance}`;
  const written = value.value[0];
  report({service: 'writeProperty', invokeId: msg.invokeId, type: objectId.type, instance: objectId.instance,
          tag: written.type, value: written.value, priority: value.priority});
  if (!objects.has(key)) {
    client.errorResponse(msg.header.sender, msg.service, msg.invokeId, 1, 31);
    return;
  }
  objects.set(key, {type: objects.get(key).type, value: written.value});
  client.simpleAckResponse(msg.header.sender, msg.service, msg.invokeId);
});

process.on('SIGTERM', () => { client.close(); process.exit(0); });
