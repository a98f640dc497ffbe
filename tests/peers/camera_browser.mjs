// Shows a camera's MJPEG media URL in headless Chromium's <img>, as the
// operator screens do, and reports what the browser decoded. A second <img>
// uses a ticket the gateway never issued. Prints one JSON line.
// usage: node camera_browser.mjs <media URL> <refused media URL>
import { chromium } from 'playwright-core';

const [mediaUrl, refusedUrl] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
const result = {};
try {
  const page = await browser.newPage();
  await page.setContent(`<img id="live" src="${mediaUrl}"><img id="refused" src="${refusedUrl}">`);
  await page.waitForFunction(() => document.getElementById('live').naturalWidth > 0, null, { timeout: 15000 });
  result.width = await page.$eval('#live', (img) => img.naturalWidth);
  result.height = await page.$eval('#live', (img) => img.naturalHeight);
  await page.waitForFunction(() => document.getElementById('refused').complete, null, { timeout: 15000 });
  result.refusedWidth = await page.$eval('#refused', (img) => img.naturalWidth);
} catch (e) {
  result.error = String(e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
