// An HTTPS stand-in for the SMS and voice provider: records every request as
// req-<n>.json (method, path, headers, raw form body) and answers by the To
// number: ...0400 a 400 error document, ...0302 a redirect, ...0413 an
// oversized 400 body, anything else 201.
// usage: node twilio_standin.js <port> <cert> <key> <outDir>
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');

const [port, cert, key, outDir] = process.argv.slice(2);
let count = 0;

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('latin1');
    count += 1;
    const file = path.join(outDir, `req-${count}.json`);
    fs.writeFileSync(file + '.tmp', JSON.stringify({ method: req.method, path: req.url, headers: req.headers, body }));
    fs.renameSync(file + '.tmp', file);
    const to = new URLSearchParams(body).get('To') || '';
    if (to.endsWith('0400')) {
      res.writeHead(400, { 'Content-Type': 'application/json' });
      return res.end('{"code":21211,"message":"The \'To\' number is not valid."}');
    }
    if (to.endsWith('0302')) {
      res.writeHead(302, { Location: 'https://127.0.0.1:1/elsewhere' });
      return res.end('moved');
    }
    if (to.endsWith('0413')) {
      res.writeHead(400, { 'Content-Type': 'text/plain' });
      return res.end('x'.repeat(200000));
    }
    res.writeHead(201, { 'Content-Type': 'application/json' });
    res.end('{"sid":"SM0001","status":"queued"}');
  });
});
server.listen(Number(port), '127.0.0.1', () => console.log('listening'));
