// A phone's way to the https preview, played by Chromium on a LAN address of this PC (not
// localhost, which browsers hold secure anyway): it opens the certificate page over plain http,
// downloads the certificate there and checks its fingerprint against the page and the window; the
// certificate is then trusted in an NSS database, as Chromium on Linux keeps the user's trust, and
// the https preview must be a secure context that registers a service worker. A Chromium without
// that trust must refuse the same address.
//
//   node e2e/https-trust.mjs <path of tamso-bridge>
//
// It runs itself again inside a network namespace of its own, where the PC's LAN address sits on
// a veth pair, so nothing leaves the machine. That needs root, iproute2 and certutil (Debian's
// libnss3-tools); without them it skips (exit 77), except under CI, which must have them.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { callOperation, startBridge, stopBridge } from './bridge.mjs';
import { launchBrowser } from './browser.mjs';

const skipped = 77;
const insideVariable = 'TAMSO_TEST_IN_NETNS';
const lanAddress = '10.213.19.1';
const waitLimit = 15000;

const binary = process.argv[2] || process.env.TAMSO_BRIDGE_BINARY;
if (!binary) {
  console.error('usage: node e2e/https-trust.mjs <tamso-bridge binary> (or set TAMSO_BRIDGE_BINARY)');
  process.exit(2);
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Runs a program; whether it succeeded, with its output on failure.
function run(program, args, options = {}) {
  const result = spawnSync(program, args, { encoding: 'utf8', ...options });
  if (result.status !== 0) console.error(`${program} ${args.join(' ')}: ${result.error ?? ''}${result.stderr ?? ''}`);
  return result.status === 0;
}

const present = (program) => spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;

// The colon-separated upper-case SHA-256 that phones and the window show.
const fingerprintOf = (bytes) => createHash('sha256').update(bytes).digest('hex').toUpperCase().match(/../g).join(':');

// Outside: lays out the namespace with its LAN adapter and runs this script again in it.
function runInNamespace() {
  const missing = [];
  if (process.getuid?.() !== 0) missing.push('root');
  for (const program of ['ip', 'certutil']) if (!present(program)) missing.push(program);
  if (missing.length) {
    const ci = process.env.CI === 'true';
    console.log(`${ci ? 'FAIL' : 'skip'}: needs ${missing.join(', ')}`);
    return ci ? 1 : skipped;
  }
  const space = `tamso-trust-${process.pid}`;
  if (!run('ip', ['netns', 'add', space])) return 1;
  try {
    const ip = (...args) => run('ip', ['-n', space, ...args]);
    const ready = ip('link', 'add', 'lan0', 'type', 'veth', 'peer', 'name', 'lan0-p')
      && ip('addr', 'add', `${lanAddress}/24`, 'dev', 'lan0') && ip('link', 'set', 'lan0', 'up')
      && ip('link', 'set', 'lan0-p', 'up') && ip('link', 'set', 'lo', 'up');
    if (!ready) return 1;
    const inside = spawnSync('ip', ['netns', 'exec', space, process.execPath, fileURLToPath(import.meta.url), binary], {
      stdio: 'inherit', env: { ...process.env, [insideVariable]: '1' },
    });
    return inside.status ?? 1;
  } finally {
    run('ip', ['netns', 'del', space]);
  }
}

// What a phone does before it trusts the PC: the page over plain http, the certificate it links.
async function installThroughThePage(lan, fingerprint, certificateFile) {
  const page = await fetch(lan.caUrl, { headers: { 'Accept-Language': 'pt-BR,pt;q=0.9' } });
  const html = await page.text();
  check(page.ok && page.headers.get('content-language') === 'pt', `certificate page: ${page.status}, `
    + `language ${page.headers.get('content-language')}`);
  check(html.replaceAll('<wbr>', '').includes(fingerprint), 'certificate page: the fingerprint in the window is not on it');
  const link = /<a class="download" href="([^"]+)"/.exec(html);
  check(link, 'certificate page: no download link');
  const download = await fetch(new URL(link[1], lan.caUrl));
  const bytes = Buffer.from(await download.arrayBuffer());
  check(download.headers.get('content-type') === 'application/x-x509-ca-cert',
    `certificate: served as ${download.headers.get('content-type')}`);
  check(fingerprintOf(bytes) === fingerprint, `certificate: its fingerprint ${fingerprintOf(bytes)} is not ${fingerprint}`);
  writeFileSync(certificateFile, bytes);
}

// Opens `url` in a tab and runs `probe` there; a page error fails it, and so does an error on the
// console when `quiet` (where a refusal by the page's security policy would show).
async function inTab(browser, url, probe, { quiet = false } = {}) {
  const tab = await browser.context.newPage();
  const errors = [];
  tab.on('pageerror', (error) => errors.push(error.message));
  tab.on('console', (message) => {
    if (quiet && message.type() === 'error') errors.push(message.text());
  });
  try {
    await tab.goto(url, { timeout: waitLimit });
    const result = await probe(tab);
    check(errors.length === 0, `${url}: ${errors.join('; ')}`);
    return result;
  } finally {
    await tab.close();
  }
}

async function inside() {
  const home = mkdtempSync(join(tmpdir(), 'tamso-trust-'));
  const site = join(home, 'site');
  mkdirSync(site);
  writeFileSync(join(site, 'index.html'), '<!doctype html><html lang="en"><title>pwa</title><p>pwa</p></html>\n');
  writeFileSync(join(site, 'sw.js'), "self.addEventListener('fetch', () => {});\n");
  const bridge = startBridge(binary, { home, dataDir: join(home, 'data'), runtimes: join(home, 'runtimes') });
  const browsers = [];
  const failures = [];
  try {
    const bridgeUrl = await bridge.announced;
    const call = (operation, ...args) => callOperation(bridgeUrl, operation, ...args);
    await call('SetHttpsOnNetwork', true);
    const state = await call('StartFolder', site);
    const lan = state.networks.find((network) => network.url.startsWith(`http://${lanAddress}:`));
    check(lan?.httpsUrl && lan.caUrl, `no https twin and certificate page for ${lanAddress}: ${JSON.stringify(state.networks)}`);
    check(/^([0-9A-F]{2}:){31}[0-9A-F]{2}$/.test(state.caFingerprint), `fingerprint ${state.caFingerprint}`);

    const certificate = join(home, 'local-ca.crt');
    await installThroughThePage(lan, state.caFingerprint, certificate);
    const database = `sql:${join(home, '.pki', 'nssdb')}`;
    mkdirSync(join(home, '.pki', 'nssdb'), { recursive: true });
    check(run('certutil', ['-d', database, '-N', '--empty-password'])
      && run('certutil', ['-d', database, '-A', '-t', 'C,,', '-n', 'tamso', '-i', certificate]), 'certutil failed');

    const untrusting = await launchBrowser({ env: { HOME: mkdtempSync(join(home, 'untrusting-')) } });
    browsers.push(untrusting);
    const refusal = await untrusting.context.newPage()
      .then((tab) => tab.goto(lan.httpsUrl, { timeout: waitLimit }))
      .then(() => 'the page opened', (error) => error.message);
    check(refusal.includes('ERR_CERT_AUTHORITY_INVALID'), `a Chromium without the CA was not refused: ${refusal}`);

    const trusting = await launchBrowser({ env: { HOME: home } });
    browsers.push(trusting);
    const shownOnPage = await inTab(trusting, lan.caUrl, (tab) => tab.locator('#fingerprint').textContent(), { quiet: true });
    check(shownOnPage === state.caFingerprint, `the page shows ${shownOnPage}, the state ${state.caFingerprint}`);
    const shownInWindow = await inTab(trusting, bridgeUrl, async (tab) => {
      await tab.waitForFunction(() => document.getElementById('ca-fingerprint')?.textContent !== '', null, { timeout: waitLimit });
      return tab.locator('#ca-fingerprint').textContent();
    });
    check(shownInWindow === state.caFingerprint, `the window shows ${shownInWindow}, the state ${state.caFingerprint}`);
    const secure = await inTab(trusting, lan.httpsUrl, (tab) => tab.evaluate(async () => {
      const registration = await navigator.serviceWorker.register('/sw.js');
      const ready = await navigator.serviceWorker.ready;
      return { secure: window.isSecureContext, scope: registration.scope, active: Boolean(ready.active) };
    }));
    check(secure.secure === true, `${lan.httpsUrl} is no secure context`);
    check(secure.active && secure.scope === new URL('/', lan.httpsUrl).href, `service worker: ${JSON.stringify(secure)}`);
    console.log(`ok   ${lan.httpsUrl}: secure context, service worker active; fingerprint ${state.caFingerprint} `
      + 'on the page, in the window and of the download');
  } catch (error) {
    failures.push(error.message);
  } finally {
    for (const browser of browsers) await browser.close().catch((error) => failures.push(`closing Chromium: ${error.message}`));
    try {
      const ended = await stopBridge(bridge);
      if (ended.code !== 0) failures.push(`tamso-bridge ended with ${ended.code ?? ended.signal}`);
    } catch (error) {
      failures.push(error.message);
    }
    rmSync(home, { recursive: true, force: true });
  }
  for (const failure of failures) console.log(`FAIL ${failure}`);
  return failures.length ? 1 : 0;
}

process.exitCode = process.env[insideVariable] ? await inside() : runInNamespace();
