// Debian's Chromium, headless, with nothing that reaches out to the network on its own.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

// `env` adds to the environment Chromium runs in: a HOME of its own gives it another NSS
// database (~/.pki/nssdb), which is where it looks for the certificates the user trusts.
export async function launchBrowser({ env } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'tamso-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    ...(env ? { env: { ...process.env, ...env } } : {}),
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
