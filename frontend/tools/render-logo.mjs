// Renders the logo's PNG versions (32 px at 1x, 2x and 3x) from its SVG source.
// Run it after changing src/assets/logo.svg: node tools/render-logo.mjs
import { readFileSync } from 'node:fs';
import { launchBrowser } from '../e2e/browser.mjs';

const svg = readFileSync(new URL('../src/assets/logo.svg', import.meta.url), 'utf8');
const browser = await launchBrowser();
try {
  for (const scale of [1, 2, 3]) {
    const page = await browser.context.browser().newPage({ deviceScaleFactor: scale, viewport: { width: 32, height: 32 } });
    await page.setContent(`<style>*{margin:0}</style>${svg}`);
    const out = new URL(`../src/assets/logo-${32 * scale}.png`, import.meta.url);
    await page.locator('svg').screenshot({ path: out.pathname, omitBackground: true, scale: 'device' });
    await page.close();
  }
} finally {
  await browser.close();
}
