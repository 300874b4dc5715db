// Renders packaging/icons/torvik-lan.svg into the PNG sizes of the hicolor theme with Debian's
// Chromium: node scripts/render_icons.mjs (from the repository's root).
import { readFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../frontend/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const svg = readFileSync('packaging/icons/torvik-lan.svg', 'utf8');
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update'],
});
try {
  for (const size of [16, 24, 32, 48, 64, 128, 256]) {
    const page = await browser.newPage({ viewport: { width: size, height: size } });
    const scaled = svg.replace('width="256" height="256"', `width="${size}" height="${size}"`);
    await page.setContent(`<html><body style="margin:0;background:transparent">${scaled}</body></html>`);
    const dir = `packaging/icons/hicolor/${size}x${size}/apps`;
    mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: `${dir}/torvik-lan.png`, omitBackground: true });
    await page.close();
  }
} finally {
  await browser.close();
}
