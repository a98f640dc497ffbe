// Signs in to the gateway through its identity provider in headless
// Chromium, as a person would, then redeems the hand-off code and calls a
// protected route with the token. Prints one JSON line with what happened.
// usage: node sso_browser.mjs <gateway base URL> <login name>
import crypto from 'node:crypto';
import { chromium } from 'playwright-core';

const [base, login] = process.argv.slice(2);
const verifier = crypto.randomBytes(32).toString('hex');
const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
const result = {};
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.goto(`${base}/api/auth/oidc/login?client=web&handoffChallenge=${challenge}`);
  await page.fill('input[name="login"]', login);
  await page.fill('input[name="password"]', 'any');
  await Promise.all([page.waitForLoadState(), page.click('button[type="submit"]')]);
  // The consent prompt, when the provider shows one.
  if (!page.url().includes('#sso=') && !page.url().includes('#ssoError=')) {
    await page.click('button[type="submit"]');
  }
  await page.waitForURL(/#sso(Error)?=/, { timeout: 20000 });
  const url = new URL(page.url());
  result.fragment = url.hash;
  const code = url.hash.startsWith('#sso=') ? decodeURIComponent(url.hash.slice(5)) : '';
  const post = (body) => fetch(`${base}/api/auth/oidc/redeem`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  // Someone who saw the code but not the verifier gets nothing, and the code is spent.
  if (code) {
    const stolen = await post({ code, verifier: 'x'.repeat(64) });
    result.stolenStatus = stolen.status;
  }
  // A second, clean sign-in in the same browser session for the real redeem.
  await page.goto(`${base}/api/auth/oidc/login?client=web&handoffChallenge=${challenge}`);
  await page.waitForURL(/#sso(Error)?=/, { timeout: 20000 }).catch(async () => {
    if (await page.$('button[type="submit"]')) await page.click('button[type="submit"]');
    await page.waitForURL(/#sso(Error)?=/, { timeout: 20000 });
  });
  const again = new URL(page.url());
  const code2 = decodeURIComponent(again.hash.slice(5));
  const redeemed = await post({ code: code2, verifier });
  result.redeemStatus = redeemed.status;
  const body = await redeemed.json();
  result.username = body.username;
  result.role = body.role;
  const tags = await fetch(`${base}/api/tags`, { headers: { Authorization: `Bearer ${body.token}` } });
  result.protectedStatus = tags.status;
  const replay = await post({ code: code2, verifier });
  result.replayStatus = replay.status;
} catch (e) {
  result.error = String(e && e.message || e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
