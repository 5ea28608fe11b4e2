/// <reference types="node" />
// The page driven through a fake binding, on the real markup.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { NetworkURL, ServerState } from './bridge';
import en from './locales/en.json';
import ja from './locales/ja.json';

/** A canned answer, or a function of the call's arguments that gives it. */
type Reply = (...args: unknown[]) => unknown;

const markup = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../index.html'), 'utf8');

function state(revision: number, changes: Partial<ServerState> = {}): ServerState {
  return {
    revision, running: false, folder: '', folderName: '', port: 0, localUrl: '', networks: [],
    warning: '', error: '', mode: '', logPath: '', diagnostics: [], devices: [], https: false, httpsPort: 0,
    localHttpsUrl: '', caFingerprint: '', ...changes,
  };
}

function running(revision: number, networks: NetworkURL[]): ServerState {
  return state(revision, {
    running: true, folder: '/srv/shop', folderName: 'shop', port: 8080,
    localUrl: 'http://localhost:8080/', networks,
  });
}

const network = (name: string, address: string, kind = ''): NetworkURL =>
  ({
    name: `${name} · ${address}`, kind, url: `http://${address}:8080/`, qrCode: `data:image/png;base64,${address}`,
    httpsUrl: '', caUrl: '', caQrCode: '',
  });

const pickerTexts = () => [...(document.getElementById('network') as HTMLSelectElement).options].map((o) => o.text);

// jsdom has no modal dialogs; an open attribute and a close event are all the page relies on.
function polyfillDialog(): void {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute('open', '');
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    this.removeAttribute('open');
    this.dispatchEvent(new Event('close'));
  };
}

async function startPage(answers: Record<string, unknown>, withBinding = true, inBrowserTab = false) {
  const calls: unknown[][] = [];
  const handlers: Record<string, (data: unknown) => void> = {};
  let dropHandler: (paths: string[]) => void = () => {};
  const all: Record<string, unknown> = {
    GetLanguage: { preference: 'en', language: 'en' },
    GetState: state(1),
    CheckForUpdates: { available: false, current: '1.0.0', latest: '1.0.0' },
    GetProjectOptions: { mode: '', entryPath: '', phpHtml: false, mappings: null },
    ...answers,
  };
  window.tamso = withBinding ? {
    // A reply that throws rejects, as the App's operations do.
    call: (operation: string, ...args: unknown[]) => new Promise((resolve) => {
      calls.push([operation, ...args]);
      const answer = all[operation];
      resolve(typeof answer === 'function' ? (answer as Reply)(...args) : structuredClone(answer));
    }),
    on: (event, handler) => { handlers[event] = handler; },
    onFileDrop: (handler) => { dropHandler = handler; },
    openURL: () => {},
    inBrowserTab,
  } : undefined;
  document.body.innerHTML = markup.slice(markup.indexOf('<body>') + 6, markup.indexOf('</body>'));
  await import('./main');
  await settled();
  return {
    calls,
    called: (operation: string) => calls.filter(([name]) => name === operation),
    emit: (event: string, data: unknown) => handlers[event](data),
    drop: (paths: string[]) => dropHandler(paths),
  };
}

/** Lets every pending answer of the fake binding arrive. */
async function settled(): Promise<void> {
  for (let i = 0; i < 30; i++) await Promise.resolve();
}

const text = (id: string) => document.getElementById(id)!.textContent;
const shown = (id: string) => !document.getElementById(id)!.hidden;
const click = (id: string) => document.getElementById(id)!.click();
const checked = (id: string) => (document.getElementById(id) as HTMLInputElement).checked;

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  polyfillDialog();
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.tamso;
  localStorage.clear();
});

describe('state rendering', () => {
  it('ignores an older revision and renders an equal one again', async () => {
    const page = await startPage({});
    page.emit('server:state', running(8, []));
    expect(text('status')).toBe(en.running.replace('{port}', '8080'));
    page.emit('server:state', state(7, { folder: '/srv/other', folderName: 'other' }));
    expect(text('folder-title')).toBe('shop');
    page.emit('server:state', state(8, { folder: '/srv/shop', folderName: 'shop' }));
    expect(text('status')).toBe(en.stopped);
    expect(shown('preview')).toBe(false);
  });

  it('shows a warning only while running and shows the state error', async () => {
    const page = await startPage({});
    page.emit('server:state', state(2, { folder: '/srv/shop', warning: 'warning.index', error: 'error.serverStopped' }));
    expect(shown('warning')).toBe(false);
    expect(text('error')).toBe(en['error.serverStopped']);
    page.emit('server:state', { ...running(3, []), warning: 'warning.index' });
    expect(text('warning')).toBe(en['warning.index']);
  });

  it('names a served drive root, which has no name of its own, by its path', async () => {
    const page = await startPage({});
    page.emit('server:state', state(8, { running: true, folder: 'D:\\', folderName: '', port: 8080 }));
    expect([text('folder-title'), document.title]).toEqual(['D:', 'D: – served on port 8080 – Tamso Server']);
  });

  it('polls the state every 3 seconds', async () => {
    const page = await startPage({});
    await vi.advanceTimersByTimeAsync(3000);
    expect(page.called('GetState')).toHaveLength(2);
  });
});

describe('operations', () => {
  it('drops a second click while the first operation runs', async () => {
    let finish: (value: ServerState) => void = () => {};
    const page = await startPage({
      GetState: state(1, { folder: '/srv/shop', folderName: 'shop' }),
      ToggleServer: () => new Promise((resolve) => { finish = resolve; }),
    });
    click('toggle');
    click('toggle');
    await settled();
    expect(page.called('ToggleServer')).toHaveLength(1);
    expect(document.getElementById('drop-zone')!.getAttribute('aria-busy')).toBe('true');
    finish(running(2, []));
    await settled();
    expect((document.getElementById('toggle') as HTMLButtonElement).disabled).toBe(false);
    expect(text('toggle')).toBe(en.stop);
  });

  it('shows only the key of an error and hands an Apache log tail to the log view', async () => {
    const page = await startPage({
      GetState: state(1, { folder: '/srv/shop', folderName: 'shop' }),
      StartConfigured: () => { throw new Error('error.apacheConfig: \n .htaccess: Invalid command \'Foo\'\n'); },
    });
    click('apply-settings');
    await settled();
    expect(text('error')).toBe(en['error.apacheConfig']);
    expect(document.querySelector('.log-original')!.textContent).toBe('.htaccess: Invalid command \'Foo\'');
    expect(document.querySelector('.log-explanation')!.textContent).toBe(`\n(${en['logHelp.config']})`);
    expect((document.getElementById('server-logs') as HTMLDetailsElement).open).toBe(true);
    expect(page.called('GetLogs')).toHaveLength(0);
  });

  it('shows the log as it is when the user opens its panel', async () => {
    const page = await startPage({ GetLogs: 'AH00169: caught SIGTERM, shutting down' });
    const panel = document.getElementById('server-logs') as HTMLDetailsElement;
    panel.open = true;
    panel.dispatchEvent(new Event('toggle'));
    await settled();
    expect(page.called('GetLogs')).toHaveLength(1);
    expect(document.querySelector('.log-explanation')!.textContent).toBe(`\n(${en['logHelp.stopped']})`);
  });

  it('re-shows errors, network names and the picker in a new language', async () => {
    const page = await startPage({
      GetState: running(1, [
        network('Ethernet 2', '10.0.0.7'), network('Wi-Fi', '192.168.1.5'), network('virbr0', '192.168.122.1', 'virtual'),
      ]),
      SetLanguage: { preference: 'auto', language: 'ja-JP' },
    });
    page.drop(['/a', '/b']);
    const picker = document.getElementById('language') as HTMLSelectElement;
    picker.value = 'auto';
    picker.dispatchEvent(new Event('change'));
    await settled();
    expect(document.documentElement.lang).toBe('ja');
    expect(text('error')).toBe(ja['error.dropOne']);
    expect(shown('error')).toBe(true);
    expect(pickerTexts()).toEqual(['イーサネット 2 · 10.0.0.7', 'Wi-Fi · 192.168.1.5', '仮想ネットワーク (virbr0) · 192.168.122.1']);
    expect(document.getElementById('qr')!.getAttribute('alt')).toBe(ja.qrAlt);
    expect(picker.selectedOptions[0].text).toBe(ja.automatic);
    expect(document.title).toBe(`${ja['title.served'].replace('{folder}', 'shop').replace('{port}', '8080')} – Tamso Server`);
    expect(page.calls.map(([name]) => name)).toEqual(['GetLanguage', 'GetState', 'CheckForUpdates', 'GetProjectOptions', 'SetLanguage']);
  });
});

describe('phone panel', () => {
  it('names an adapter by its kind, else by its name alone', async () => {
    await startPage({
      GetState: running(1, [
        network('wlp2s0', '192.168.1.20', 'wifi'), network('enp0s31f6', '192.168.1.30', 'ethernet'),
        network('br-3f2a9c', '172.18.0.1', 'virtual'), network('wwan0', '10.64.0.2'),
        network('Ethernet 2', '10.0.0.7'), network('eth0', '10.0.0.9', 'token-ring'),
      ]),
    });
    expect(pickerTexts()).toEqual([
      'Wi-Fi (wlp2s0) · 192.168.1.20', 'Ethernet (enp0s31f6) · 192.168.1.30', 'Virtual (br-3f2a9c) · 172.18.0.1',
      'wwan0 · 10.64.0.2', 'Ethernet 2 · 10.0.0.7', 'eth0 · 10.0.0.9',
    ]);
  });

  it('keeps the chosen network while it exists and falls back to the first', async () => {
    const wifi = network('Wi-Fi', '192.168.1.5');
    const wired = network('Ethernet', '10.0.0.7');
    const page = await startPage({ GetState: running(1, [wifi, wired]) });
    const picker = document.getElementById('network') as HTMLSelectElement;
    picker.value = wired.url;
    picker.dispatchEvent(new Event('change'));
    page.emit('server:state', running(2, [wifi, wired]));
    expect(text('phone-url')).toBe(wired.url);
    page.emit('server:state', running(3, [wifi]));
    expect(text('phone-url')).toBe(wifi.url);
    expect(shown('network')).toBe(false);
    page.emit('server:state', running(4, []));
    expect([shown('qr'), shown('copy-phone'), shown('network-empty')]).toEqual([false, false, true]);
  });

  it('lists the devices that opened the preview, and says when one\'s requests fail', async () => {
    const page = await startPage({ GetState: running(1, []) });
    expect([shown('devices-empty'), document.getElementById('device-list')!.children.length]).toEqual([true, 0]);
    const at = Date.UTC(2025, 0, 1, 12, 0, 0);
    page.emit('server:state', {
      ...running(2, []),
      devices: [
        { address: '192.168.1.41', browser: 'Safari', system: 'iPhone', firstSeen: at, lastSeen: at + 60_000,
          requests: 12, errors: 2, lastErrorStatus: 404, lastErrorPath: '/app.js' },
        { address: '192.168.1.42', browser: '', system: '', firstSeen: at, lastSeen: at,
          requests: 1, errors: 0, lastErrorStatus: 0, lastErrorPath: '' },
      ],
    });
    const rows = [...document.querySelectorAll('#device-list li')].map((row) =>
      [...row.querySelectorAll('p')].map((line) => line.textContent));
    expect(shown('devices-empty')).toBe(false);
    expect(rows[0][0]).toBe('Safari on iPhone · 192.168.1.41');
    expect(rows[0][1]).toMatch(/^Requests: 12 · first seen .+ · last seen .+$/);
    expect(rows[0][2]).toBe('Failed requests: 2 (last: 404 /app.js)');
    expect(rows[1]).toEqual([`${en['devices.unknown']} · 192.168.1.42`, expect.stringMatching(/^Requests: 1 /)]);
    page.emit('language:changed', { preference: 'ja', language: 'ja' });
    await settled();
    expect(document.querySelector('#device-list .device-name')!.textContent).toBe('iPhone の Safari · 192.168.1.41');
  });

  it('checks the connection of the address on show and lists each finding with its fix and command', async () => {
    const wifi = network('Wi-Fi', '192.168.1.5');
    const wired = network('Ethernet', '10.0.0.7');
    const page = await startPage({
      GetState: running(1, [wifi, wired]),
      CheckPhoneConnection: [
        { key: 'phoneCheck.answers', values: { address: '192.168.1.5', port: '8080' }, status: 'ok', fix: '', command: '' },
        { key: 'phoneCheck.firewallBlocks', values: { firewall: 'ufw', ports: '8080-8180' }, status: 'warning',
          fix: 'phoneCheck.fixFirewallOpen', command: 'sudo ufw allow 8080:8180/tcp' },
      ],
    });
    click('check-phone');
    await settled();
    expect(page.called('CheckPhoneConnection')).toEqual([['CheckPhoneConnection', wifi.url]]);
    const rows = [...document.querySelectorAll('#phone-check-list li')].map((row) =>
      [row.className, ...[...row.children].map((line) => line.textContent)]);
    expect(rows).toEqual([
      ['check-ok', 'The server answers on 192.168.1.5, port 8080.'],
      ['check-warning', 'The firewall ufw blocks the server\'s port.',
        'To open the ports 8080-8180 for TCP, run this command in a terminal:', 'sudo ufw allow 8080:8180/tcp'],
    ]);
    // The findings belong to the address they were made for.
    const picker = document.getElementById('network') as HTMLSelectElement;
    picker.value = wired.url;
    picker.dispatchEvent(new Event('change'));
    expect(document.querySelectorAll('#phone-check-list li')).toHaveLength(0);
  });

  it('offers the https twins while HTTPS listens, switches it and removes the local CA through the App', async () => {
    const wifi = {
      ...network('Wi-Fi', '192.168.1.5'), httpsUrl: 'https://192.168.1.5:8081/',
      caUrl: 'http://192.168.1.5:8080/.tamso/ca', caQrCode: 'data:image/png;base64,ca',
    };
    const fingerprint = '3F:A0:'.repeat(15) + '9C:11';
    const secure = state(2, {
      ...running(2, [wifi]), https: true, httpsPort: 8081, localHttpsUrl: 'https://localhost:8081/',
      caFingerprint: fingerprint,
    });
    const page = await startPage({
      GetState: running(1, [network('Wi-Fi', '192.168.1.5')]), SetHttpsOnNetwork: secure, CopyURL: undefined,
      RemoveLocalCa: running(3, [network('Wi-Fi', '192.168.1.5')]),
    });
    expect([shown('local-https-row'), checked('https-network')]).toEqual([false, false]);
    const httpsSwitch = document.getElementById('https-network') as HTMLInputElement;
    httpsSwitch.checked = true;
    httpsSwitch.dispatchEvent(new Event('change'));
    await settled();
    expect(page.calls).toContainEqual(['SetHttpsOnNetwork', true]);
    expect([text('local-https-url'), text('phone-url'), checked('https-network')])
      .toEqual(['https://localhost:8081/', wifi.httpsUrl, true]);
    // The second QR code opens the certificate page; the fingerprint is there to compare with it.
    const caQr = document.getElementById('ca-qr') as HTMLImageElement;
    expect([shown('ca-install'), caQr.getAttribute('src'), text('ca-fingerprint')])
      .toEqual([true, wifi.caQrCode, fingerprint]);
    click('copy-phone');
    await settled();
    expect(page.calls).toContainEqual(['CopyURL', wifi.httpsUrl]);

    click('remove-ca');
    await settled();
    expect([shown('local-https-row'), checked('https-network'), shown('local-ca'), text('phone-url')])
      .toEqual([false, false, false, network('Wi-Fi', '192.168.1.5').url]);
    expect([shown('ca-install'), caQr.hasAttribute('src'), text('ca-fingerprint')]).toEqual([false, false, '']);
  });

  it('confirms a copy for 1.8 seconds, restarting on a second copy', async () => {
    await startPage({ GetState: running(1, []), CopyURL: undefined });
    click('copy-local');
    await settled();
    expect(text('status')).toBe(en.copied);
    await vi.advanceTimersByTimeAsync(1000);
    click('copy-local');
    await settled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(text('status')).toBe(en.copied);
    await vi.advanceTimersByTimeAsync(800);
    expect(text('status')).toBe(en.running.replace('{port}', '8080'));
  });
});

describe('folder flow', () => {
  const root = '/srv/shop';
  const candidate = (folder: string, name: string) => ({ name, path: `${folder}/${name}`, entry: '' });
  const inspection = (folder: string, children: string[], files: string[]) => ({
    folder, entry: '', savedEntry: '', children: children.map((n) => candidate(folder, n)),
    files: files.map((n) => candidate(folder, n)),
  });

  it('starts a found entry at once, without a chooser', async () => {
    const page = await startPage({
      InspectFolder: { ...inspection(root, [], []), entry: 'app.py', savedEntry: '' },
      StartEntry: running(2, []),
      GetProjectOptions: { mode: 'python', entryPath: '', phpHtml: false, mappings: null },
    });
    page.drop([root]);
    await settled();
    expect(page.called('StartEntry')).toEqual([['StartEntry', root, '']]);
    expect((document.getElementById('runtime-mode') as HTMLSelectElement).value).toBe('python');
    expect(shown('python-runtime-hint')).toBe(true);
    expect(document.getElementById('folder-dialog')!.hasAttribute('open')).toBe(false);
  });

  it('walks down the chooser, back up, and starts the picked page', async () => {
    const page = await startPage({
      InspectFolder: inspection(root, ['public', 'utils'], []),
      InspectProjectFolder: (_root: unknown, folder: unknown) => folder === `${root}/public`
        ? inspection(`${root}/public`, [], ['index.html']) : inspection(root, ['public', 'utils'], []),
      StartEntry: running(2, []),
      GetProjectOptions: { mode: '', entryPath: 'public/index.html', phpHtml: false, mappings: null },
    });
    page.drop([root]);
    await settled();
    expect(document.getElementById('folder-dialog')!.hasAttribute('open')).toBe(true);
    expect(shown('folder-back')).toBe(false);
    const choices = () => [...document.querySelectorAll<HTMLButtonElement>('#folder-choices button')];
    expect(choices().map((b) => [b.dataset.kind, b.getAttribute('aria-pressed')]))
      .toEqual([['folder', 'true'], ['folder', 'false']]);

    click('folder-select');
    await settled();
    expect(text('folder-dialog-path')).toBe(`${root}  ›  public`);
    expect(shown('folder-back')).toBe(true);
    click('folder-back');
    await settled();
    expect(text('folder-dialog-path')).toBe(root);
    expect(shown('folder-back')).toBe(false);

    choices()[0].click();
    await settled();
    choices()[0].click();
    await settled();
    expect(page.called('StartEntry')).toEqual([['StartEntry', root, 'public/index.html']]);
    expect(document.getElementById('folder-dialog')!.hasAttribute('open')).toBe(false);
  });

  it('offers nothing to select in an empty folder', async () => {
    const page = await startPage({ InspectFolder: inspection(root, [], []) });
    page.drop([root]);
    await settled();
    expect(shown('folder-empty')).toBe(true);
    expect((document.getElementById('folder-select') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('starting a folder', () => {
  const root = '/srv/shop';
  const found = (entry: string) => ({ folder: root, entry, savedEntry: '', children: [], files: [] });
  const stopped = (revision: number) => state(revision, { folder: root, folderName: 'shop' });
  const titled = (key: keyof typeof en, values: Record<string, string> = {}) => `${
    Object.entries(values).reduce((t, [name, value]) => t.replace(`{${name}}`, value), en[key])} – Tamso Server`;

  it('shows the dropped folder and the seconds since the drop until the start ends', async () => {
    let finish: (value: ServerState) => void = () => {};
    const page = await startPage({
      InspectFolder: found('server.js'),
      StartEntry: () => new Promise((resolve) => { finish = resolve; }),
    });
    expect(text('status')).toBe(en.ready);
    page.drop([root]);
    await settled();
    expect([text('folder-title'), text('folder-detail'), text('status')]).toEqual(['shop', root, 'Starting... 0 s']);
    expect(shown('toggle')).toBe(false);
    expect(document.title).toBe(titled('title.starting', { folder: 'shop' }));
    await vi.advanceTimersByTimeAsync(6000);
    expect(text('status')).toBe('Starting... 6 s');
    // A state arriving meanwhile does not hide the start under way.
    page.emit('server:state', state(1));
    expect([text('folder-title'), text('status')]).toEqual(['shop', 'Starting... 6 s']);

    finish(running(2, []));
    await settled();
    // The count ends with the start.
    await vi.advanceTimersByTimeAsync(2000);
    expect(text('status')).toBe(en.running.replace('{port}', '8080'));
    expect(document.title).toBe(titled('title.served', { folder: 'shop', port: '8080' }));
  });

  it('keeps a folder whose first start failed, and Apply starts it with other settings', async () => {
    const states = [state(1), stopped(2)];
    const page = await startPage({
      GetState: () => states.shift() ?? stopped(2),
      InspectFolder: found('index.php'),
      StartEntry: () => { throw new Error('error.runtimeMissing: Apache + PHP (Debian: apache2)'); },
      GetProjectOptions: { mode: 'auto', entryPath: '', phpHtml: false, mappings: null },
      StartConfigured: { ...running(3, []), mode: 'static' },
    });
    expect((document.getElementById('apply-settings') as HTMLButtonElement).disabled).toBe(true);
    page.drop([root]);
    await settled();
    expect(text('error')).toBe(en['error.runtimeMissing'].replace('{detail}', 'Apache + PHP (Debian: apache2)'));
    expect([text('folder-title'), text('status'), document.title]).toEqual(['shop', en.stopped, titled('title.stopped', { folder: 'shop' })]);

    const mode = document.getElementById('runtime-mode') as HTMLSelectElement;
    mode.value = 'static';
    mode.dispatchEvent(new Event('change'));
    const singlePageApp = document.getElementById('single-page-app') as HTMLInputElement;
    expect(document.getElementById('single-page-app-option')!.hidden).toBe(false);
    singlePageApp.checked = true;
    singlePageApp.dispatchEvent(new Event('change'));
    click('apply-settings');
    await settled();
    expect(page.called('StartConfigured')).toEqual([
      ['StartConfigured', root, { mode: 'static', entryPath: 'index.php', phpHtml: false, mappings: [], singlePageApp: true, liveReload: false }]]);
    expect(text('status')).toBe(en.running.replace('{port}', '8080'));
  });
});

describe('the window', () => {
  it('keeps the web view\'s own context menu closed', async () => {
    await startPage({});
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.getElementById('status')!.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });

  it('takes the served folder\'s options when the page starts anew, and names the detected mode', async () => {
    const page = await startPage({
      GetState: { ...running(4, []), mode: 'apache' },
      GetProjectOptions: {
        mode: 'auto', entryPath: 'top.html', phpHtml: true, mappings: [{ url: '/data', target: '/srv/data' }], liveReload: true,
      },
      StartConfigured: { ...running(5, []), mode: 'apache' },
    });
    const mode = document.getElementById('runtime-mode') as HTMLSelectElement;
    expect(mode.selectedOptions[0].text).toBe('Automatic (Apache + PHP)');
    expect(document.getElementById('single-page-app-option')!.hidden).toBe(true);
    click('apply-settings');
    await settled();
    expect(page.called('StartConfigured')[0][2]).toEqual(
      { mode: 'auto', entryPath: 'top.html', phpHtml: true, mappings: [{ url: '/data', target: '/srv/data' }], singlePageApp: false, liveReload: true });
    expect((document.getElementById('live-reload') as HTMLInputElement).checked).toBe(true);
  });

  it('says nothing before the first state, and offers Apply only with a folder', async () => {
    let answer: (value: ServerState) => void = () => {};
    const page = await startPage({ GetState: () => new Promise((resolve) => { answer = resolve; }) });
    expect(text('status')).toBe('');
    answer(state(1));
    await settled();
    const apply = document.getElementById('apply-settings') as HTMLButtonElement;
    expect([text('status'), apply.disabled]).toEqual([en.ready, true]);
    page.emit('server:state', state(2, { folder: '/srv/shop', folderName: 'shop' }));
    expect(apply.disabled).toBe(false);
  });

  it.each([
    ['Linux x86_64', en['linux.phoneHelpText'], en['linux.help4']],
    ['Win32', en.phoneHelpText, en.help4],
  ])('gives firewall advice for %s', async (platform, helpText, help4) => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue(platform);
    await startPage({});
    expect(text('error')).toBe('');
    expect(document.querySelector('.phone-help > p')!.textContent).toBe(helpText);
    expect(document.querySelectorAll('.help-list li')[3].textContent).toBe(help4);
  });
});

describe('the app in a browser tab', () => {
  it('says nothing of closing the window, and says that the app has ended once it quits, asking nothing more', async () => {
    const page = await startPage({ QuitApp: null }, true, true);
    expect(shown('tray-hint')).toBe(false);
    click('quit');
    const gotState = page.called('GetState').length;
    await settled();
    expect(page.called('QuitApp')).toHaveLength(1);
    expect(text('status')).toBe(en['error.quitting']);
    expect(document.querySelector('main')!.hasAttribute('inert')).toBe(true);
    vi.advanceTimersByTime(10000);
    await settled();
    expect(page.called('GetState')).toHaveLength(gotState);
  });
});

describe('browser preview mode', () => {
  it('refuses drops, keeps buttons disabled and stores the language choice', async () => {
    localStorage.setItem('tamso-server-language', 'xx');
    await startPage({}, false);
    const picker = document.getElementById('language') as HTMLSelectElement;
    expect(picker.value).toBe('auto');
    window.dispatchEvent(new Event('drop'));
    expect(text('error')).toBe(en['error.nativeOnly']);
    expect([text('status'), text('tray-hint')]).toEqual([en.browserPreview, en.browserHint]);
    expect([...document.querySelectorAll('button')].every((b) => b.disabled)).toBe(true);
    picker.value = 'ja';
    picker.dispatchEvent(new Event('change'));
    await settled();
    expect(localStorage.getItem('tamso-server-language')).toBe('ja');
    expect(text('tray-hint')).toBe(ja.browserHint);
  });
});
