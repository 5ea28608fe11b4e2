// Layout run: every main situation of the page at 720 and 540 pixels wide in English, Japanese
// and Hindi, saved as screenshots for a human to look at, each checked by axe-core for serious
// and critical accessibility faults. Exits non-zero when axe finds any.
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.mjs';
import { scenarios } from './scenarios.mjs';
import { serveFolder } from './serve.mjs';
import { fakeTarget } from './target.mjs';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));
const screenshots = here('../../build/screenshots/');
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const languages = ['en', 'ja', 'hi'];
const widths = [720, 540];

async function axeFaults(page) {
  await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(async () =>
    (await window.axe.run(document, { resultTypes: ['violations'] })).violations);
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}

async function capture(browser, target, name, scenario, language, width) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.setViewportSize({ width, height: 860 });
  await target.open(page, { results: scenario.results, language });
  await page.waitForFunction((tag) => document.documentElement.lang === tag, language);
  await page.waitForSelector('#tamso-series-promotion');
  await scenario.prepare?.(page, target);
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: `${screenshots}${name}-${language}-${width}.png`, fullPage: !scenario.modal });
  const faults = [...errors.map((e) => `page error: ${e}`), ...await axeFaults(page)];
  await page.close();
  return faults.map((fault) => `${name} ${language} ${width}: ${fault}`);
}

mkdirSync(screenshots, { recursive: true });
const server = await serveFolder(here('../dist/'));
const browser = await launchBrowser();
const faults = [];
try {
  const target = fakeTarget(server.url);
  for (const [name, scenario] of Object.entries(scenarios)) {
    for (const language of languages) {
      for (const width of widths) faults.push(...await capture(browser, target, name, scenario, language, width));
    }
  }
} finally {
  await browser.close();
  server.close();
}
console.log(faults.length ? faults.join('\n') : 'no serious or critical accessibility faults');
console.log(`screenshots in ${screenshots}`);
process.exitCode = faults.length ? 1 : 0;
