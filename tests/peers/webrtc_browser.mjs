// Watches a camera over WebRTC in headless Chromium tabs, as the operator
// screens do, and reports what each tab decoded (getStats). Prints one JSON line.
//   node webrtc_browser.mjs <gateway base URL> <camera id> <token> <tabs> [frames]
// Each tab posts its offer (with its candidates) to /api/cameras/<id>/webrtc/offer,
// plays the answer and waits until `frames` frames (default 20) are decoded.
import { chromium } from 'playwright-core';

const [base, camera, token, tabsText, framesText] = process.argv.slice(2);
const tabs = Number(tabsText || 1);
const frames = Number(framesText || 20);
// Chromium hides local addresses behind mDNS names unless told not to; the
// gateway resolves no mDNS.
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-features=WebRtcHideLocalIpsWithMdns'],
});
const results = [];
try {
  const context = await browser.newContext();
  const pages = await Promise.all(Array.from({ length: tabs }, () => context.newPage()));
  results.push(...await Promise.all(pages.map(async (page) => {
    const offer = await page.evaluate(async () => {
      const pc = new RTCPeerConnection();
      window.pc = pc;
      pc.addTransceiver('video', { direction: 'recvonly' });
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
        setTimeout(resolve, 3000);
      });
      return pc.localDescription.sdp;
    });
    const reply = await fetch(`${base}/api/cameras/${camera}/webrtc/offer`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ sdp: offer }),
    });
    const body = await reply.json();
    if (reply.status !== 200) return { status: reply.status, error: body.error };
    const seen = await page.evaluate(async ({ sdp, frames }) => {
      await window.pc.setRemoteDescription({ type: 'answer', sdp });
      const deadline = Date.now() + 20000;
      let last = {};
      while (Date.now() < deadline) {
        const stats = await window.pc.getStats();
        stats.forEach((s) => {
          if (s.type === 'inbound-rtp' && s.kind === 'video') {
            last = { ...last, framesDecoded: s.framesDecoded || 0, frameWidth: s.frameWidth || 0, frameHeight: s.frameHeight || 0 };
          }
        });
        // The candidate pair that carries the video, by its two addresses.
        stats.forEach((s) => {
          if (s.type === 'transport' && s.selectedCandidatePairId) {
            const pair = stats.get(s.selectedCandidatePairId);
            const local = pair && stats.get(pair.localCandidateId);
            const remote = pair && stats.get(pair.remoteCandidateId);
            last = { ...last, localAddress: local ? (local.address || local.ip) : '', remoteAddress: remote ? (remote.address || remote.ip) : '' };
          }
        });
        if (last.framesDecoded >= frames) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      window.pc.close();
      return last;
    }, { sdp: body.sdp, frames });
    const closed = await fetch(`${base}/api/cameras/${camera}/webrtc/${body.sessionId}`, {
      method: 'DELETE', headers: { Authorization: `Bearer ${token}` },
    });
    return { status: 200, closed: closed.status, ...seen };
  })));
} catch (e) {
  results.push({ error: String(e) });
} finally {
  await browser.close();
}
console.log(JSON.stringify(results));
