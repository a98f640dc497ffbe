// Plays cameras through the gateway's media proxy in headless Chromium, as
// the operator screens do, and reports what the browser got. Prints one JSON line.
//   node camera_browser.mjs mjpeg <media URL> <refused media URL>
//     shows the MJPEG stream in an <img> (and a never-issued ticket in another)
//   node camera_browser.mjs hls <gateway base URL> <playlist URL>
//     plays the playlist with hls.js in a <video>, from a page of the gateway's origin
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const [mode, first, second] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
const result = {};
try {
  const context = await browser.newContext({ bypassCSP: true });
  const page = await context.newPage();
  if (mode === 'mjpeg') {
    await page.setContent(`<img id="live" src="${first}"><img id="refused" src="${second}">`);
    await page.waitForFunction(() => document.getElementById('live').naturalWidth > 0, null, { timeout: 15000 });
    result.width = await page.$eval('#live', (img) => img.naturalWidth);
    result.height = await page.$eval('#live', (img) => img.naturalHeight);
    await page.waitForFunction(() => document.getElementById('refused').complete, null, { timeout: 15000 });
    result.refusedWidth = await page.$eval('#refused', (img) => img.naturalWidth);
  } else {
    await page.goto(`${first}/health`);
    await page.setContent('<video id="v" muted></video>');
    const require = createRequire(import.meta.url);
    await page.addScriptTag({ path: require.resolve('hls.js/dist/hls.min.js') });
    Object.assign(result, await page.evaluate((url) => new Promise((resolve) => {
      const seen = { supported: window.Hls.isSupported(), fragments: [] };
      const hls = new window.Hls({ enableWorker: false });
      hls.on(window.Hls.Events.MANIFEST_PARSED, (_, data) => { seen.levels = data.levels.length; });
      hls.on(window.Hls.Events.FRAG_LOADED, (_, data) => {
        seen.fragments.push({ url: data.frag.url, bytes: data.payload.byteLength });
        resolve(seen);
      });
      hls.on(window.Hls.Events.ERROR, (_, data) => {
        if (data.fatal) { seen.error = data.details; resolve(seen); }
      });
      hls.loadSource(url);
      hls.attachMedia(document.getElementById('v'));
      setTimeout(() => { seen.timeout = true; resolve(seen); }, 15000);
    }), second));
  }
} catch (e) {
  result.error = String(e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
