// Canned App answers for the layout run: what the page shows in its main situations.

// A QR-like image; the layout needs a square picture, not a scannable code.
const qrCode = `data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" shape-rendering="crispEdges">'
  + '<rect width="29" height="29" fill="#fff"/><path d="M4 4h7v7H4zM18 4h7v7h-7zM4 18h7v7H4zM13 13h3v3h-3zM18 18h2v2h-2zM22 20h3v5h-3z" fill="#000"/></svg>')}`;

const root = '/home/user/sites/shop';

const stopped = {
  revision: 1, running: false, folder: '', folderName: '', port: 0, localUrl: '',
  networks: [], warning: '', error: '', mode: '', logPath: '', diagnostics: [], devices: [],
};

const running = {
  ...stopped,
  revision: 4,
  running: true,
  folder: `${root}/a-rather-long-folder-name-to-see-how-paths-wrap`,
  folderName: 'a-rather-long-folder-name-to-see-how-paths-wrap',
  port: 8080,
  localUrl: 'http://localhost:8080/public/index.html',
  networks: [
    { name: 'wlp2s0 · 192.168.1.20', kind: 'wifi', url: 'http://192.168.1.20:8080/public/index.html', qrCode },
    { name: 'enp0s31f6 · 10.0.0.7', kind: 'ethernet', url: 'http://10.0.0.7:8080/public/index.html', qrCode },
    { name: 'br-3f2a9c · 172.18.0.1', kind: 'virtual', url: 'http://172.18.0.1:8080/public/index.html', qrCode },
  ],
  warning: 'warning.index',
  mode: 'python',
  logPath: '/tmp/session',
  diagnostics: ['server.productionRedirect'],
  devices: [
    { address: '192.168.1.41', browser: 'Safari', system: 'iPhone', firstSeen: Date.UTC(2025, 11, 15, 3, 0),
      lastSeen: Date.UTC(2025, 11, 15, 3, 4), requests: 48, errors: 3, lastErrorStatus: 404,
      lastErrorPath: '/assets/fonts/a-rather-long-font-file-name-to-see-how-it-wraps.woff2' },
    { address: '192.168.1.57', browser: 'Samsung Internet', system: 'Android', firstSeen: Date.UTC(2025, 11, 15, 3, 2),
      lastSeen: Date.UTC(2025, 11, 15, 3, 2), requests: 9, errors: 0, lastErrorStatus: 0, lastErrorPath: '' },
  ],
};

// HTTPS on the network: the phone is offered the https twins and the certificate page.
const secure = {
  ...running,
  https: true,
  httpsPort: 8081,
  localHttpsUrl: 'https://localhost:8081/public/index.html',
  caFingerprint: '5E:0B:9C:41:D2:7A:18:F3:60:AE:2C:95:4B:E1:07:D8:33:6F:A9:12:C4:58:0E:B7:91:2D:E6:4A:7C:03:F8:15',
  networks: running.networks.map((network) => {
    const origin = new URL(network.url).origin;
    return {
      ...network,
      httpsUrl: network.url.replace('http:', 'https:').replace(':8080/', ':8081/'),
      caUrl: `${origin}/.tamso/ca`,
      caQrCode: qrCode,
    };
  }),
};

const logs = [
  '[Mon Dec 15 12:00:00 2025] [mpm_event:notice] AH00489: Apache configured -- resuming normal operations',
  'PHP Parse error:  syntax error, unexpected token "}" in /home/user/sites/shop/public/index.php on line 12',
  'GET /favicon.ico 404',
].join('\n');

const candidate = (folder, name, entry = '') => ({ name, path: `${folder}/${name}`, entry });

const noUpdate = { available: false, current: '1.0.0', latest: '1.0.0' };

function answers(state, extra = {}) {
  return {
    GetState: state,
    GetLanguage: null, // filled per language by the run
    CheckForUpdates: noUpdate,
    GetProjectOptions: { mode: 'auto', entryPath: 'public/index.html', phpHtml: false, mappings: [] },
    GetLogs: logs,
    ...extra,
  };
}

export const scenarios = {
  'no-folder': { results: answers(stopped) },
  running: {
    results: answers(running),
    async prepare(page) {
      await page.click('#server-logs > summary');
      await page.click('#refresh-logs');
      await page.waitForSelector('.log-explanation');
    },
  },
  https: { results: answers(secure) },
  chooser: {
    modal: true,
    results: answers(stopped, {
      InspectFolder: {
        folder: root, entry: '', savedEntry: '', files: [],
        children: [candidate(root, 'public', 'index.html'), candidate(root, 'utils')],
      },
      InspectProjectFolder: {
        by: {
          [`${root}/public`]: {
            folder: `${root}/public`, entry: 'index.html', savedEntry: '',
            children: [candidate(`${root}/public`, 'assets')],
            files: ['about.html', 'contact.php', 'index.html'].map((name) => candidate(`${root}/public`, name, name)),
          },
        },
      },
    }),
    async prepare(page, target) {
      await target.drop(page, [root]);
      await page.waitForSelector('#folder-dialog[open] .choice');
      await page.click('#folder-choices .choice');
      await page.waitForSelector('#folder-back:not([hidden])');
      await page.keyboard.press('ArrowDown');
    },
  },
  update: {
    modal: true,
    results: answers(running, { CheckForUpdates: { available: true, current: '1.0.0', latest: '1.1.0' } }),
    async prepare(page) {
      await page.waitForSelector('#update-dialog[open]');
    },
  },
};
