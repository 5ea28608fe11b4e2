// tamso-bridge for the end-to-end runs: the real App without a window, with every folder it
// writes under `home`.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

// Starts the bridge; `announced` resolves to the "http://127.0.0.1:<port>/?token=<token>" it prints.
export function startBridge(binary, { home, dataDir, runtimes }) {
  const env = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: home,
    TAMSO_BRIDGE_PORT: '0',
    TAMSO_SERVER_DATA: dataDir,
    TAMSO_SERVER_RUNTIMES: runtimes,
    AppData: join(home, 'config'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
  };
  // Standard input stays a pipe: should this script die without cleaning up, the bridge sees
  // it close and stops with every back end.
  const child = spawn(binary, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const announced = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const match = /^bridge (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)$/.exec(line);
      if (match) resolve(match[1]);
    });
    child.on('error', reject);
    exited.then(({ code, signal }) => reject(new Error(`tamso-bridge ended before it was ready (${code ?? signal})`)));
    setTimeout(() => reject(new Error('tamso-bridge did not announce its address within 20 s')), 20000);
  });
  return { child, exited, announced };
}

export async function stopBridge(bridge) {
  if (bridge.child.exitCode !== null || bridge.child.signalCode !== null) return bridge.exited;
  process.kill(bridge.child.pid, 'SIGTERM');
  const timeout = new Promise((resolve) => setTimeout(() => resolve(null), 15000));
  let ended = await Promise.race([bridge.exited, timeout]);
  if (!ended) {
    process.kill(bridge.child.pid, 'SIGKILL');
    ended = await bridge.exited;
    throw new Error('tamso-bridge did not end within 15 s of SIGTERM');
  }
  return ended;
}

// Calls an App operation through the bridge; its JSON result, or an error with the App's text.
export async function callOperation(bridgeUrl, operation, ...args) {
  const token = new URL(bridgeUrl).searchParams.get('token');
  const response = await fetch(new URL(`/call/${operation}`, bridgeUrl), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tamso-Token': token },
    body: JSON.stringify(args),
  });
  const body = await response.json();
  if (!response.ok) throw new Error(`${operation} failed: ${body.error}`);
  return body;
}
