// An FTPS server for the report delivery tests (npm ftp-srv): one user whose
// home is <root>, implicit TLS on the control and data connections, passive
// mode on loopback. (Its explicit AUTH TLS mode wraps the socket only after
// the 234 reply has gone out, so a client's TLS hello that arrives first is
// read as a command and answered in the clear; explicit FTPS is tested
// against ftp_server.py.) Prints "READY <port>" once listening.
// usage: node ftps_server.js <port> <root> <user> <password> <cert> <key> <passive port>
'use strict';
const fs = require('fs');
const { FtpSrv } = require('ftp-srv');

const [port, root, user, password, cert, key, passive] = process.argv.slice(2);
const server = new FtpSrv({
  url: `ftps://127.0.0.1:${port}`,
  pasv_url: '127.0.0.1',
  // One passive port the test chose free, so a data connection can never
  // reach another test's listener.
  pasv_min: Number(passive),
  pasv_max: Number(passive),
  anonymous: false,
  greeting: 'report test server',
  tls: { cert: fs.readFileSync(cert), key: fs.readFileSync(key) },
  log: { trace() {}, debug() {}, info() {}, warn() {}, error() {}, fatal() {}, child() { return this; } },
});
server.on('login', ({ connection, username, password: given }, resolve, reject) => {
  if (username === user && given === password) return resolve({ root });
  return reject(new Error('bad credentials'));
});
server.listen().then(() => console.log(`READY ${port}`));
