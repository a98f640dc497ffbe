// A mail server for the mail sender's tests: accepts mail on 127.0.0.1 and
// writes each message, parsed by mailparser, as mail-<n>.json into a folder.
// usage: node smtp_sink.js <port> <plain|starttls|implicit> <outDir> [cert key] [user pass]
'use strict';
const fs = require('fs');
const path = require('path');
const { SMTPServer } = require('smtp-server');
const { simpleParser } = require('mailparser');

const [port, mode, outDir, cert, key, user, pass] = process.argv.slice(2);
let count = 0;

const options = {
  secure: mode === 'implicit',
  hideSTARTTLS: mode === 'plain',
  allowInsecureAuth: mode === 'plain',
  authOptional: !user,
  disableReverseLookup: true,
  logger: false,
  onAuth(auth, session, done) {
    if (auth.username === user && auth.password === pass) return done(null, { user: auth.username });
    const err = new Error('Invalid credentials');
    err.responseCode = 535;
    return done(err);
  },
  onData(stream, session, done) {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', async () => {
      const raw = Buffer.concat(chunks);
      const mail = await simpleParser(raw);
      const record = {
        secure: session.secure,
        user: session.user || null,
        mailFrom: session.envelope.mailFrom.address,
        rcptTo: session.envelope.rcptTo.map((r) => r.address),
        subject: mail.subject,
        from: mail.from ? mail.from.text : null,
        to: mail.to ? mail.to.text : null,
        date: mail.date ? mail.date.toISOString() : null,
        text: mail.text || null,
        html: mail.html || null,
        attachments: (mail.attachments || []).map((a) => ({
          filename: a.filename,
          contentType: a.contentType,
          base64: a.content.toString('base64'),
        })),
        raw: raw.toString('latin1'),
      };
      count += 1;
      const file = path.join(outDir, `mail-${count}.json`);
      fs.writeFileSync(file + '.tmp', JSON.stringify(record));
      fs.renameSync(file + '.tmp', file);
      done();
    });
  },
};
if (mode !== 'plain') {
  options.key = fs.readFileSync(key);
  options.cert = fs.readFileSync(cert);
}
const server = new SMTPServer(options);
server.on('error', (e) => console.error('smtp error', e.message));
server.listen(Number(port), '127.0.0.1', () => console.log('listening'));
