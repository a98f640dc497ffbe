// An OpenID Connect provider on https://127.0.0.1 for sign-in tests.
// usage: node oidc_provider.mjs <key.pem> <cert.pem> <redirect uri>
// Prints "listening <port>" once it serves. Any login name signs in; every
// account is in the group "operators".
import fs from 'node:fs';
import https from 'node:https';
import Provider from 'oidc-provider';

const [keyPath, certPath, redirectUri] = process.argv.slice(2);
const server = https.createServer({ key: fs.readFileSync(keyPath), cert: fs.readFileSync(certPath) });
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const provider = new Provider(`https://127.0.0.1:${port}`, {
    clients: [{
      client_id: 'kordo',
      token_endpoint_auth_method: 'none',
      redirect_uris: [redirectUri],
      response_types: ['code'],
      grant_types: ['authorization_code'],
    }],
    findAccount: async (ctx, id) => ({
      accountId: id,
      claims: async () => ({ sub: id, preferred_username: id, groups: ['operators'] }),
    }),
    claims: { openid: ['sub'], profile: ['preferred_username', 'groups'] },
    conformIdTokenClaims: false,
    features: { devInteractions: { enabled: true } },
    cookies: { keys: ['kordo-test-cookie-key'] },
  });
  server.on('request', provider.callback());
  console.log(`listening ${port}`);
});
