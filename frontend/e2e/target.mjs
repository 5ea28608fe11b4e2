// Where the page under test comes from. The layout run uses the built page with a fake binding;
// the end-to-end tests can point the same steps at the test bridge, which runs the real App
// (set TAMSO_BRIDGE_URL to the "bridge http://127.0.0.1:<port>/?token=<token>" address it prints).
import { installFakeBinding } from './fake-binding.js';

export function fakeTarget(pageUrl) {
  return {
    async open(page, { results, language }) {
      const settings = { preference: language, language };
      await page.addInitScript(installFakeBinding, { ...results, GetLanguage: settings, SetLanguage: settings });
      await page.goto(pageUrl);
    },
    async drop(page, paths) {
      await page.evaluate((dropped) => window.__tamsoFake.drop(dropped), paths);
    },
  };
}

export function bridgeTarget(bridgeUrl) {
  const token = new URL(bridgeUrl).searchParams.get('token');
  const post = (path, body) => fetch(new URL(path, bridgeUrl), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tamso-Token': token },
    body: JSON.stringify(body),
  });
  return {
    async open(page, { language }) {
      await post('/call/SetLanguage', [language]);
      await page.goto(bridgeUrl);
    },
    async drop(_page, paths) {
      await post('/test/drop', paths);
    },
  };
}
