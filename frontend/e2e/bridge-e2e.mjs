// End-to-end run of the page against the real App: starts tamso-bridge with a fresh data and
// configuration folder, opens the page it serves in Chromium, and drives the user's main flows
// (drops, the home page chooser, language, settings, copying, a back end that dies) plus the
// page opened without the App. Each scenario reports its own failure; the bridge is stopped and
// every run time it started must be gone when the run ends, whatever happened.
//
//   node e2e/bridge-e2e.mjs <path of tamso-bridge>     (or TAMSO_BRIDGE_BINARY)
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { callOperation, startBridge, stopBridge } from './bridge.mjs';
import { launchBrowser } from './browser.mjs';
import { serveFolder } from './serve.mjs';
import { bridgeTarget } from './target.mjs';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));
const checkout = here('../../');
const screenshots = here('../../build/screenshots/e2e/');
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const catalog = (tag) => JSON.parse(readFileSync(here(`../src/locales/${tag}.json`), 'utf8'));
const en = catalog('en');
const ja = catalog('ja');
const waitLimit = 15000;

const binary = process.argv[2] || process.env.TAMSO_BRIDGE_BINARY;
if (!binary) {
  console.error('usage: node e2e/bridge-e2e.mjs <tamso-bridge binary> (or set TAMSO_BRIDGE_BINARY)');
  process.exit(2);
}

// Everything the App writes lands under one temporary folder, which also marks its processes:
// a run time inherits TAMSO_SERVER_DATA, so a survivor can be found by it.
const home = mkdtempSync(join(tmpdir(), 'tamso-e2e-'));
// Run as root, the App runs the run times under another account, which must read the sites.
chmodSync(home, 0o755);
const dataDir = join(home, 'data');
const sites = join(home, 'sites');

function write(path, text) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
}

function makeSites() {
  const page = (title) => `<!doctype html><html lang="en"><title>${title}</title><p>${title}</p></html>\n`;
  write(join(sites, 'plain/index.html'), page('plain'));
  write(join(sites, 'other/index.html'), page('other'));
  write(join(sites, 'nested/public/index.html'), page('nested'));
  write(join(sites, 'nested/utils/data.php'), '<?php echo "data";\n');
  write(join(sites, 'mapped/index.html'), page('mapped'));
  write(join(sites, 'shared/data.php'), '<?php echo "shared";\n');
  // Saved options with a URL mapping: the mapping editor is hidden, so mappings reach the
  // settings panel only from a folder's saved options.
  const mapped = join(sites, 'mapped');
  write(join(dataDir, 'projects', `${createHash('sha256').update(mapped).digest('hex')}.json`), JSON.stringify({
    mode: 'apache', entryPath: 'index.html', phpHtml: false,
    mappings: [{ url: '/utils/data.php', target: join(sites, 'shared/data.php') }],
  }));
  // Node.js projects that listen only after 4 s, and that end at once.
  write(join(sites, 'slow/server.js'), `
setTimeout(() => require('node:http').createServer((request, response) => {
  response.setHeader('Content-Type', 'text/html; charset=utf-8');
  response.end('<!doctype html><title>slow</title><p>slow</p>');
}).listen(Number(process.env.PORT), process.env.HOST), 4000);
`);
  write(join(sites, 'broken/server.js'), "console.error('broken on purpose');\nprocess.exit(3);\n");
  write(join(sites, 'broken/index.html'), page('broken'));
  write(join(sites, 'php/index.php'), '<?php echo "php";\n');
  write(join(sites, 'node/server.js'), `
const http = require('node:http');
http.createServer((request, response) => {
  if (request.url === '/exit') {
    response.end('bye');
    setTimeout(() => process.exit(0), 50);
    return;
  }
  response.setHeader('Content-Type', 'text/html; charset=utf-8');
  response.end('<!doctype html><title>node</title><p>node</p>');
}).listen(Number(process.env.PORT), process.env.HOST);
`);
}

// Processes that carry this run's data folder in their environment: what the App started.
function survivors() {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const environment = readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
      if (!environment.includes(`TAMSO_SERVER_DATA=${dataDir}`)) continue;
      const command = readFileSync(`/proc/${entry}/cmdline`, 'latin1').replaceAll('\0', ' ').trim();
      found.push({ pid: Number(entry), command });
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Waits until the text of `selector` equals a string or matches a pattern; the failure names
// what was seen instead.
async function expectText(page, selector, expected, what, timeout = waitLimit) {
  const matches = (text) => (expected instanceof RegExp ? expected.test(text) : text === expected);
  const deadline = Date.now() + timeout;
  let seen = '';
  while (Date.now() < deadline) {
    seen = await page.locator(selector).first().evaluate((element) => element.textContent.trim()).catch(() => '(missing)');
    if (matches(seen)) return seen;
    await page.waitForTimeout(100);
  }
  throw new Error(`${what}: expected ${expected instanceof RegExp ? expected : `"${expected}"`} in ${selector}, saw "${seen}"`);
}

async function expectError(page, expected, what) {
  await expectVisible(page, '#error', what);
  await expectText(page, '#error', expected, what);
}

async function expectVisible(page, selector, what, visible = true) {
  try {
    await page.locator(selector).first().waitFor({ state: visible ? 'visible' : 'hidden', timeout: waitLimit });
  } catch {
    throw new Error(`${what}: ${selector} is not ${visible ? 'shown' : 'hidden'}`);
  }
}

async function axeFaults(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(async () =>
    (await window.axe.run(document, { resultTypes: ['violations'] })).violations);
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}

async function expectAccessible(page, situation) {
  const faults = await axeFaults(page);
  check(faults.length === 0, `axe finds serious or critical faults with ${situation}:\n  ${faults.join('\n  ')}`);
}

// The same situation in English, Japanese and Hindi at both widths; the language goes through the
// App, whose "language:changed" event switches the open page.
async function captureAll(page, name, call, { fullPage = true } = {}) {
  for (const language of ['en', 'ja', 'hi']) {
    await call('SetLanguage', language);
    await page.waitForFunction((tag) => document.documentElement.lang === tag, language);
    for (const width of [720, 540]) {
      await page.setViewportSize({ width, height: 860 });
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: `${screenshots}${name}-${language}-${width}.png`, fullPage });
    }
  }
  await call('SetLanguage', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  await page.setViewportSize({ width: 720, height: 860 });
}

const windowTitle = (key, values) =>
  `${Object.entries(values).reduce((text, [name, value]) => text.replace(`{${name}}`, value), en[key])} – Tamso Server`;

async function expectTitle(page, expected, what) {
  try {
    await page.waitForFunction((title) => document.title === title, expected, { timeout: waitLimit });
  } catch {
    throw new Error(`${what}: the title is "${await page.title()}", not "${expected}"`);
  }
}

function scenarios({ bridgeUrl, target, call, browser }) {
  const token = new URL(bridgeUrl).searchParams.get('token');
  const get = async (path) => (await fetch(new URL(path, bridgeUrl), { headers: { 'X-Tamso-Token': token } })).json();

  async function dropAndWaitRunning(page, folder, what) {
    await target.drop(page, [folder]);
    await expectText(page, '#folder-detail', folder, `${what}: the dropped folder is shown`);
    await expectText(page, '#status', /Server running · Port \d+/, `${what}: the server runs`);
  }

  return {
    async 'no folder: the drop guide, accessible'(page) {
      await expectText(page, '#status', en.ready, 'no folder');
      await expectVisible(page, '.drop-guide', 'no folder: the example tree');
      check(await page.isDisabled('#apply-settings'), 'no folder: Apply is enabled');
      check(await page.title() === 'Tamso Server', `no folder: the title is "${await page.title()}"`);
      await expectAccessible(page, 'no folder');
      await captureAll(page, 'no-folder', call);
    },

    async 'a first start that fails keeps its folder, and Apply starts it as static'(page) {
      const folder = join(sites, 'broken');
      await target.drop(page, [folder]);
      await expectError(page, en['error.runtimeStart'], 'failed start');
      await expectText(page, '#folder-title', 'broken', 'failed start: the folder stays');
      await expectText(page, '#status', en.stopped, 'failed start: the status');
      await expectTitle(page, windowTitle('title.stopped', { folder: 'broken' }), 'failed start');
      await captureAll(page, 'failed-start', call);
      await page.selectOption('#runtime-mode', 'static');
      await page.click('#apply-settings');
      await expectText(page, '#status', /Server running · Port \d+/, 'failed start: Apply as static');
      const { localUrl } = await call('GetState');
      check(localUrl.endsWith('/index.html'), `failed start: Apply serves ${localUrl}, not the page the drop tried`);
      const served = await fetch(localUrl.replace('localhost', '127.0.0.1'));
      check((await served.text()).includes('<p>broken</p>'), 'failed start: the static page is not served');
      const saved = await call('GetProjectOptions');
      check(saved.mode === 'static' && saved.entryPath === 'index.html', `failed start: saved ${JSON.stringify(saved)}`);
    },

    async 'drop a folder with index.html: local URL and phone preview'(page) {
      const folder = join(sites, 'plain');
      await dropAndWaitRunning(page, folder, 'drop');
      const state = await call('GetState');
      await expectTitle(page, windowTitle('title.served', { folder: 'plain', port: state.port }), 'drop');
      const automatic = await page.textContent('#runtime-mode option[value="auto"]');
      check(automatic === en['server.autoDetected'].replace('{mode}', en['server.static']), `drop: "auto" reads "${automatic}"`);
      // Chromium on Linux, like the window's web view, names its platform.
      const advice = await page.textContent('.phone-help > p');
      check(advice === en['linux.phoneHelpText'], `drop: the phone help reads "${advice}"`);
      // The local address names the entry page the folder was started with.
      await expectText(page, '#local-url', /^http:\/\/localhost:\d+\/index\.html$/, 'drop: the local URL');
      check(await page.getAttribute('#local-url', 'href') === state.localUrl, 'drop: #local-url links to the state\'s localUrl');
      const served = await fetch(state.localUrl.replace('localhost', '127.0.0.1'));
      check(served.ok && (await served.text()).includes('<p>plain</p>'), `drop: ${state.localUrl} does not serve the folder's index.html`);
      if (state.networks.length > 0) {
        await expectVisible(page, '#qr', 'drop: the QR image with a LAN address');
        const source = await page.getAttribute('#qr', 'src');
        check(source?.startsWith('data:image/png;base64,'), `drop: the QR image is no PNG data URL (${source?.slice(0, 40)})`);
        const size = await page.locator('#qr').boundingBox();
        check(size && Math.round(size.width) === 144 && Math.round(size.height) === 144, `drop: the QR image is ${size?.width}x${size?.height}, not 144x144`);
        await expectText(page, '#phone-url', state.networks[0].url, 'drop: the phone address');
        await expectVisible(page, '#network-empty', 'drop: the no-network text', false);
      } else {
        await expectText(page, '#network-empty', en.networkEmpty, 'drop: without a LAN address');
        await expectVisible(page, '#qr', 'drop: the QR image without a LAN address', false);
      }
      await expectAccessible(page, 'the server running');
      await page.click('#server-logs > summary');
      await page.click('#refresh-logs');
      await captureAll(page, 'running', call);
    },

    async 'drop two folders: one at a time'(page) {
      const before = await call('GetState');
      await target.drop(page, [join(sites, 'plain'), join(sites, 'other')]);
      await expectError(page, en['error.dropOne'], 'two folders');
      const after = await call('GetState');
      check(after.revision === before.revision && after.folder === before.folder, 'two folders: the server state changed');
    },

    async 'chooser: a folder without a page at its top'(page) {
      const root = join(sites, 'nested');
      await target.drop(page, [root]);
      await expectVisible(page, '#folder-dialog[open]', 'chooser: it opens');
      await expectText(page, '#folder-dialog-path', root, 'chooser: where the user is');
      const names = await page.locator('#folder-choices .choice strong').allTextContents();
      check(JSON.stringify(names) === JSON.stringify(['▸ public', '▸ utils']), `chooser: lists ${JSON.stringify(names)}, not the folders public and utils`);
      check(await page.evaluate(() => document.activeElement?.dataset.path) === join(root, 'public'), 'chooser: the first choice has no focus');
      await expectAccessible(page, 'the chooser open');
      await captureAll(page, 'chooser', call, { fullPage: false });
      // By keyboard: down to utils and back up, then Enter opens public.
      await page.keyboard.press('ArrowDown');
      check(await page.evaluate(() => document.activeElement?.dataset.path) === join(root, 'utils'), 'chooser: ArrowDown does not move to utils');
      await page.keyboard.press('ArrowUp');
      check(await page.getAttribute(`.choice[data-path="${join(root, 'public')}"]`, 'aria-pressed') === 'true', 'chooser: ArrowUp does not select public again');
      await page.keyboard.press('Enter');
      await expectText(page, '#folder-dialog-path', `${root}  ›  public`, 'chooser: inside public');
      await expectVisible(page, '#folder-back', 'chooser: the back button inside public');
      // By mouse: the page, then Select.
      await page.click(`.choice[data-path="${join(root, 'public/index.html')}"]`);
      await expectVisible(page, '#folder-dialog', 'chooser: it closes after the start', false);
      await expectText(page, '#local-url', /^http:\/\/localhost:\d+\/public\/index\.html$/, 'chooser: the server runs the chosen page');
      await expectText(page, '#folder-detail', root, 'chooser: the project root is served');
    },

    async 'language: Japanese error text and network names'(page) {
      const twoFolders = [join(sites, 'plain'), join(sites, 'other')];
      await target.drop(page, twoFolders);
      await expectError(page, en['error.dropOne'], 'language: the error in English');
      await page.selectOption('#language', 'ja');
      await page.waitForFunction(() => document.documentElement.lang === 'ja');
      await expectText(page, '#status', /^● サーバー実行中 · ポート \d+$/, 'language: the status in Japanese');
      await expectError(page, ja['error.dropOne'], 'language: the error shown before the change');
      await target.drop(page, twoFolders);
      await expectError(page, ja['error.dropOne'], 'language: an error after the change');
      const saved = await call('GetLanguage');
      check(saved.preference === 'ja', `language: the App holds the preference "${saved.preference}", not "ja"`);
      const { networks } = await call('GetState');
      const shown = await page.locator('#network option').allTextContents();
      const kindTexts = { wifi: 'network.wifiAdapter', ethernet: 'network.ethernetAdapter', virtual: 'network.virtualAdapter' };
      const expected = networks.map(({ name, kind }) => {
        const end = name.lastIndexOf(' · ');
        return kind in kindTexts ? ja[kindTexts[kind]].replace('{adapter}', name.slice(0, end)) + name.slice(end)
          : name.replace(/^(イーサネット|Ethernet|以太网|乙太網路|乙太網絡|以太網路|ईथरनेट)(?=(\s*\d+)? · .)/i, ja['network.ethernet']);
      });
      check(JSON.stringify(shown) === JSON.stringify(expected), `language: network names ${JSON.stringify(shown)}, expected ${JSON.stringify(expected)}`);
      // A change made elsewhere reaches the page as "language:changed" and re-shows the error.
      await call('SetLanguage', 'en');
      await page.waitForFunction(() => document.documentElement.lang === 'en');
      await expectError(page, en['error.dropOne'], 'language: the error re-shown after "language:changed"');
      check(await page.inputValue('#language') === 'en', 'language: the picker does not follow "language:changed"');
    },

    async 'settings: static with a URL mapping is refused'(page) {
      const folder = join(sites, 'mapped');
      await dropAndWaitRunning(page, folder, 'settings');
      // A page started anew takes the served folder's options, so Apply keeps them.
      await page.reload();
      await expectText(page, '#status', /Server running · Port \d+/, 'settings: after a reload');
      await page.waitForFunction(() => document.getElementById('drop-zone').getAttribute('aria-busy') === 'false');
      check(await page.inputValue('#runtime-mode') === 'apache', 'settings: the saved mode "apache" is not loaded into the panel');
      await page.click('#apply-settings');
      await expectText(page, '#status', /Server running · Port \d+/, 'settings: Apply after a reload');
      await page.waitForFunction(() => document.getElementById('drop-zone').getAttribute('aria-busy') === 'false');
      const kept = await call('GetProjectOptions');
      check(kept.entryPath === 'index.html' && kept.mappings?.length === 1, `settings: Apply after a reload saved ${JSON.stringify(kept)}`);
      await page.selectOption('#runtime-mode', 'static');
      await page.click('#apply-settings');
      await expectError(page, en['error.mappingApache'], 'settings: Apply with static and a mapping');
      check(await page.inputValue('#runtime-mode') === 'static', 'settings: the panel did not keep "static"');
      const saved = await call('GetProjectOptions');
      check(saved.mode === 'apache' && saved.mappings?.length === 1, `settings: the saved options changed: ${JSON.stringify(saved)}`);
      await captureAll(page, 'settings-error', call);
    },

    async 'a slow start shows its folder and the seconds it takes'(page) {
      const dropped = Date.now();
      await target.drop(page, [join(sites, 'slow')]);
      await expectText(page, '#status', /^Starting\.\.\. \d+ s$/, 'slow start: the status');
      const shownAfter = Date.now() - dropped;
      await expectText(page, '#folder-title', 'slow', 'slow start: the folder');
      await expectTitle(page, windowTitle('title.starting', { folder: 'slow' }), 'slow start');
      await page.screenshot({ path: `${screenshots}starting-en-720.png`, fullPage: true });
      await expectText(page, '#status', /Server running · Port \d+/, 'slow start: the end', 20000);
      const took = Date.now() - dropped;
      const counted = (await page.evaluate(() => window.__statusTexts)).filter((text) => text.startsWith('Starting'));
      const expected = Array.from({ length: 4 }, (_, second) => `Starting... ${second} s`);
      check(expected.every((text) => counted.includes(text)), `slow start: counted ${JSON.stringify(counted)}`);
      console.log(`     "Starting..." shown ${shownAfter} ms after the drop; running after ${took} ms; ${JSON.stringify(counted)}`);
    },

    async 'Apache stopping on Linux is explained in the log'(page) {
      await dropAndWaitRunning(page, join(sites, 'php'), 'php');
      await page.click('#toggle');
      await expectText(page, '#status', en.stopped, 'php: stopped');
      await page.click('#server-logs > summary');
      await page.click('#refresh-logs');
      const stopLine = page.locator('.log-original', { hasText: /caught SIGTERM, shutting down/ });
      await stopLine.first().waitFor({ timeout: waitLimit }).catch(() => {
        throw new Error('php: the log holds no "caught SIGTERM, shutting down" line');
      });
      const explained = await stopLine.first().evaluate((line) => line.nextElementSibling?.textContent);
      check(explained === `\n(${en['logHelp.stopped']})`, `php: the stop line is explained as ${JSON.stringify(explained)}`);
      await page.screenshot({ path: `${screenshots}apache-log-en-720.png`, fullPage: true });
    },

    async 'copy a URL: confirmation for 1.8 s and the clipboard'(page) {
      await dropAndWaitRunning(page, join(sites, 'plain'), 'copy');
      const { localUrl } = await call('GetState');
      const running = await page.textContent('#status');
      await page.click('#copy-local');
      await expectText(page, '#status', en.copied, 'copy: the confirmation', 2000);
      const shownAt = Date.now();
      await expectText(page, '#status', running.trim(), 'copy: the status returns', 5000);
      const shownFor = Date.now() - shownAt;
      check(shownFor > 1500 && shownFor < 2600, `copy: the confirmation stayed ${shownFor} ms, not about 1800 ms`);
      const copied = await get('/test/clipboard');
      check(copied === localUrl, `copy: the clipboard holds "${copied}", not "${localUrl}"`);
    },

    async 'a back end that stops by itself shows at the next poll'(page) {
      const folder = join(sites, 'node');
      await dropAndWaitRunning(page, folder, 'node');
      const state = await call('GetState');
      check(state.mode === 'node', `node: the mode is "${state.mode}", not "node"`);
      await expectVisible(page, '#server-settings #node-runtime-hint', 'node: the hint beside the run-time picker');
      // The end-of-run check for surviving run times relies on this mark; it must see the back end.
      const marked = survivors().some(({ command }) => command.startsWith(`${join(checkout, 'runtimes/node/node')} `));
      check(marked, `node: the run time is not found by its environment (${JSON.stringify(survivors())})`);
      const bye = await fetch(new URL('exit', state.localUrl.replace('localhost', '127.0.0.1')));
      check(bye.ok, `node: GET /exit answered ${bye.status}`);
      await expectVisible(page, '#error', 'node: the stopped back end');
      await expectText(page, '#error', en['error.serverStopped'], 'node: the stopped back end', 10000);
      await expectText(page, '#status', en.stopped, 'node: the status');
      await expectText(page, '#toggle', en.start, 'node: the start button');
      await expectVisible(page, '#preview', 'node: the preview panel', false);
      await captureAll(page, 'stopped-error', call);
    },

    async 'live reload: a saved style sheet swaps, a saved page reloads, static and proxied'(page) {
      const live = join(sites, 'live');
      const html = (text) => '<!doctype html><html><head><link rel="stylesheet" href="style.css"></head>'
        + `<body><p id="text">${text}</p></body></html>\n`;
      const color = (value) => `p { color: rgb(${value}, 0, 0); }\n`;
      write(join(live, 'index.html'), html('0'));
      write(join(live, 'style.css'), color(0));
      const options = { mode: 'static', entryPath: 'index.html', phpHtml: false, mappings: null, liveReload: true };
      const state = await call('StartConfigured', live, options);
      const styleSwaps = await measureLiveReload(browser, state.localUrl, {
        save: (round) => write(join(live, 'style.css'), color(round)),
        arrived: (round) => `getComputedStyle(document.getElementById('text')).color === 'rgb(${round}, 0, 0)'`,
        reloads: false,
      });
      const pageReloads = await measureLiveReload(browser, state.localUrl, {
        save: (round) => write(join(live, 'index.html'), html(round)),
        arrived: (round) => `document.getElementById('text')?.textContent === '${round}'`,
        reloads: true,
      });
      // A save that comes while the page reloads for the one before is not lost, though the new
      // page begins to listen only once it has loaded.
      const quick = await browser.context.newPage();
      try {
        await keepLiveSource(quick);
        await quick.goto(state.localUrl.replace('localhost', '127.0.0.1'));
        await quick.waitForFunction(() => window.__liveSource?.readyState === 1, null, { timeout: waitLimit });
        await quick.waitForTimeout(600);
        write(join(live, 'index.html'), html('first'));
        await quick.waitForTimeout(300);
        write(join(live, 'index.html'), html('second'));
        await quick.waitForFunction(() => document.getElementById('text')?.textContent === 'second', null,
          { timeout: waitLimit }).catch(() => check(false, 'live reload: a save made while the page reloaded was lost'));
        // A longer run of saves, each made while the page reloads for the one before, ends on
        // the last one: the guard against pages that write as they load does not cut it off.
        await quick.waitForTimeout(600);
        for (let save = 1; save <= 7; save++) {
          write(join(live, 'index.html'), html(`run ${save}`));
          await quick.waitForTimeout(300);
        }
        await quick.waitForFunction(() => document.getElementById('text')?.textContent === 'run 7', null,
          { timeout: waitLimit }).catch(() => check(false, 'live reload: a run of saves did not end on its last one'));
      } finally {
        await quick.close();
      }
      // A Node.js back end reads its page at each request: the proxy puts the script in.
      write(join(sites, 'live-node/page.html'), html('0'));
      write(join(sites, 'live-node/server.js'), `
const { readFileSync } = require('node:fs');
require('node:http').createServer((request, response) => {
  response.setHeader('Content-Type', 'text/html; charset=utf-8');
  response.end(readFileSync(__dirname + '/page.html'));
}).listen(Number(process.env.PORT), process.env.HOST);
`);
      const proxied = await call('StartConfigured', join(sites, 'live-node'), { ...options, mode: 'node', entryPath: '' });
      const proxiedReloads = await measureLiveReload(browser, proxied.localUrl, {
        save: (round) => write(join(sites, 'live-node/page.html'), html(round)),
        arrived: (round) => `document.getElementById('text')?.textContent === '${round}'`,
        reloads: true,
      });
      const report = (times) => `median ${median(times)} ms, max ${Math.max(...times)} ms`;
      console.log(`     save to style swap: ${report(styleSwaps)}; save to reloaded page: static ${report(pageReloads)}, `
        + `through the proxy ${report(proxiedReloads)}`);
      // The figures are reported, not asserted: a loaded machine would fail a time limit. The
      // watcher waits 100 ms for a save to be over; the rest is the event, the reload and the page.
      await call('ToggleServer');
    },

    async 'live reload: more tabs of one site than a browser has connections for all load and all reload'() {
      const site = join(sites, 'live-tabs');
      const html = (text) => `<!doctype html><html><body><p id="text">${text}</p></body></html>\n`;
      write(join(site, 'index.html'), html('before'));
      const state = await call('StartConfigured', site, {
        mode: 'static', entryPath: 'index.html', phpHtml: false, mappings: null, liveReload: true,
      });
      const url = state.localUrl.replace('localhost', '127.0.0.1');
      const tabs = [];
      try {
        // A browser opens about six connections to one site; a stream per tab would leave the
        // seventh tab waiting for ever.
        for (let count = 0; count < 9; count++) {
          const tab = await browser.context.newPage();
          tabs.push(tab);
          await keepLiveSource(tab);
          await tab.goto(url, { timeout: waitLimit });
        }
        // A page alone takes the stream once its short wait for a leader's answer is over, not
        // after the 2.5 s in which a silent leader is given up.
        const startedListening = await tabs[0].evaluate(() => window.__liveSourceAt);
        check(startedListening < 2000, `live tabs: the first tab began to listen only ${startedListening} ms after its start`);
        const listening = async () => (await Promise.all(tabs.map((tab) => tab.evaluate(
          () => window.__liveSource?.readyState === 1)))).filter(Boolean).length;
        await tabs[0].waitForTimeout(1500);
        check(await listening() === 1, `live tabs: ${await listening()} tabs hold a stream, not one`);
        write(join(site, 'index.html'), html('after'));
        for (const [index, tab] of tabs.entries()) {
          await tab.waitForFunction(() => document.getElementById('text')?.textContent === 'after', null,
            { timeout: waitLimit }).catch(() => check(false, `live tabs: tab ${index + 1} did not reload`));
        }
      } finally {
        await Promise.all(tabs.map((tab) => tab.close()));
        await call('ToggleServer');
      }
    },
  };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Keeps the live-reload script's event stream in `window.__liveSource`, so a test can tell
// whether the page listens.
async function keepLiveSource(tab) {
  await tab.addInitScript(() => {
    const Native = window.EventSource;
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        window.__liveSource = this;
        window.__liveSourceAt ??= performance.now();
      }
    };
  });
}

// Opens `url` in a tab of its own, then saves a file five times and times each save until the
// page shows it: `arrived` is a script expression for round n. A style swap must keep the page
// (a mark set on it survives); a reload must replace it.
async function measureLiveReload(browser, url, { save, arrived, reloads }) {
  const tab = await browser.context.newPage();
  const errors = [];
  tab.on('pageerror', (error) => errors.push(error.message));
  await keepLiveSource(tab);
  try {
    await tab.goto(url.replace('localhost', '127.0.0.1'));
    const times = [];
    const startedAt = [];
    for (let round = 1; round <= 5; round++) {
      await tab.waitForFunction(() => window.__liveSource?.readyState === 1, null, { timeout: waitLimit });
      // A reload that follows at once on the page's start counts towards its loop budget, as a
      // page that changes a file while it loads would; a person's saves come later than this.
      if (reloads) await tab.waitForTimeout(600);
      await tab.evaluate(() => { window.__sameDocument = true; });
      const saved = Date.now();
      save(round);
      await tab.waitForFunction(arrived(round), null, { timeout: waitLimit, polling: 5 });
      // A reloaded page tells when it was shown itself; polling it across the reload would add
      // the test's own delay.
      const shown = reloads ? await tab.evaluate(() => performance.timeOrigin
        + performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd) : Date.now();
      if (reloads) startedAt.push(Math.round(await tab.evaluate(() => performance.timeOrigin) - saved));
      times.push(Math.round(shown - saved));
      const kept = await tab.evaluate(() => window.__sameDocument === true);
      check(kept !== reloads, `live reload: round ${round} ${reloads ? 'did not reload' : 'reloaded'} the page`);
      // Saves far enough apart that each is its own burst.
      await tab.waitForTimeout(300);
    }
    check(errors.length === 0, `live reload: page errors ${errors.join('; ')}`);
    if (reloads) console.log(`     (reload began ${startedAt.join(', ')} ms after the saves)`);
    return times;
  } finally {
    await tab.close();
  }
}

// The built page opened without the App: nothing can be served, and the language lives in the
// page's own storage.
async function browserPreview(browser) {
  const server = await serveFolder(here('../dist/'));
  const page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  try {
    await page.goto(server.url);
    await expectText(page, '#status', en.browserPreview, 'preview: the status line');
    await expectText(page, '#tray-hint', en.browserHint, 'preview: the footer hint');
    check(await page.isDisabled('#choose'), 'preview: #choose is enabled');
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(['x'], 'site'));
      window.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    await expectError(page, en['error.nativeOnly'], 'preview: a drop');
    await page.selectOption('#language', 'ja');
    await page.waitForFunction(() => document.documentElement.lang === 'ja');
    const stored = await page.evaluate(() => localStorage.getItem('tamso-server-language'));
    check(stored === 'ja', `preview: the stored language is ${JSON.stringify(stored)}, not "ja"`);
    await page.reload();
    await page.waitForFunction(() => document.documentElement.lang === 'ja');
    check(await page.inputValue('#language') === 'ja', 'preview: the picker does not show "ja" after a reload');
    await expectText(page, '#tray-hint', ja.browserHint, 'preview: the footer hint after a reload');
    await page.screenshot({ path: `${screenshots}browser-preview-ja-720.png`, fullPage: true });
    return page.errors;
  } finally {
    await page.close();
    server.close();
  }
}

async function main() {
  if (!existsSync(join(checkout, 'runtimes'))) {
    console.error(`no run-time folder at ${join(checkout, 'runtimes')}: run scripts/runtimes first`);
    rmSync(home, { recursive: true, force: true });
    process.exitCode = 1;
    return;
  }
  makeSites();
  mkdirSync(screenshots, { recursive: true });
  const failures = [];
  const bridge = startBridge(binary, { home, dataDir, runtimes: join(checkout, 'runtimes') });
  const onSignal = (signal) => {
    // ctest's timeout: the bridge goes first; its standard input closing would stop it too.
    try { process.kill(bridge.child.pid, 'SIGTERM'); } catch { /* already gone */ }
    process.exit(signal === 'SIGINT' ? 130 : 143);
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);
  let browser;
  try {
    const bridgeUrl = await bridge.announced;
    const target = bridgeTarget(bridgeUrl);
    const call = (operation, ...args) => callOperation(bridgeUrl, operation, ...args);
    browser = await launchBrowser();
    const steps = scenarios({ bridgeUrl, target, call, browser });
    for (const [name, run] of Object.entries(steps)) {
      const started = Date.now();
      let page;
      try {
        page = await openPageFor(target, browser);
        await run(page);
        check(page.errors.length === 0, `page errors: ${page.errors.join('; ')}`);
        console.log(`ok   ${name} (${Date.now() - started} ms)`);
      } catch (error) {
        failures.push(`${name}: ${error.message}`);
        console.log(`FAIL ${name}: ${error.message}`);
        await page?.screenshot({ path: `${screenshots}failure-${name.replace(/\W+/g, '-')}.png`, fullPage: true }).catch(() => {});
      } finally {
        await page?.close();
      }
    }
    try {
      const errors = await browserPreview(browser);
      check(errors.length === 0, `page errors: ${errors.join('; ')}`);
      console.log('ok   browser preview mode: drops refused, language stored');
    } catch (error) {
      failures.push(`browser preview mode: ${error.message}`);
      console.log(`FAIL browser preview mode: ${error.message}`);
    }
  } catch (error) {
    failures.push(`set-up: ${error.message}`);
  } finally {
    await browser?.close().catch((error) => failures.push(`closing Chromium: ${error.message}`));
    try {
      const ended = await stopBridge(bridge);
      if (ended.code !== 0) failures.push(`tamso-bridge ended with ${ended.code ?? ended.signal}`);
    } catch (error) {
      failures.push(error.message);
    }
    const left = survivors();
    for (const { pid } of left) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    if (left.length) failures.push(`run times still alive after the bridge ended:\n  ${left.map((p) => `${p.pid} ${p.command}`).join('\n  ')}`);
    rmSync(home, { recursive: true, force: true });
  }
  console.log(failures.length ? `\n${failures.length} failure(s):\n${failures.join('\n')}` : '\nall scenarios passed');
  console.log(`screenshots in ${screenshots}`);
  process.exitCode = failures.length ? 1 : 0;
}

// Every scenario starts on a freshly opened page; the App keeps its state between them.
async function openPageFor(target, browser) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  // Drops travel over the bridge's event stream; one raised before the page has subscribed is
  // lost, so the streams the page opens are watched until they are connected.
  await page.addInitScript(() => {
    // Every text the status line shows from the start, before the page's own script runs.
    window.__statusTexts = [];
    document.addEventListener('readystatechange', () => {
      const status = document.getElementById('status');
      if (document.readyState !== 'interactive' || !status) return;
      const note = () => window.__statusTexts.push(status.textContent.trim());
      note();
      new MutationObserver(note).observe(status, { childList: true, characterData: true, subtree: true });
    });
    const Native = window.EventSource;
    window.__eventSources = [];
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        window.__eventSources.push(this);
      }
    };
  });
  await page.setViewportSize({ width: 720, height: 860 });
  await target.open(page, { language: 'en' });
  try {
    await page.waitForFunction(() => document.documentElement.lang === 'en'
      && window.__eventSources.length > 0 && window.__eventSources.every((source) => source.readyState === 1)
      && document.getElementById('status').textContent.trim() !== ''
      && document.getElementById('drop-zone').getAttribute('aria-busy') === 'false', null, { timeout: waitLimit });
  } catch {
    await page.close();
    throw new Error('start-up: the page did not connect, render a first state and become idle in English');
  }
  const shown = await page.evaluate(() => window.__statusTexts);
  if (shown.includes(en.browserPreview)) {
    await page.close();
    throw new Error(`start-up: the app's status line said "${en.browserPreview}" (${JSON.stringify(shown)})`);
  }
  return page;
}

await main();
