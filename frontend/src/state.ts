import { getState, openPreview, quitApp, toggleServer, type ServerState } from './bridge';
import { button, byId } from './dom';
import { translate } from './i18n';
import { runOperation, showError } from './operation';
import { renderNetworks } from './preview';
import { renderApplyButton, renderRuntimeMode } from './settings';
import { store } from './store';

const pollInterval = 3000;
const productName = 'Tamso Server';

/**
 * States arrive as operation results, events and poll answers in any order; the revision
 * tells which is newer. An equal revision is rendered again (a language change relies on it).
 */
export function isStale(state: ServerState): boolean {
  const current = store.state.server;
  return current !== null && state.revision < current.revision;
}

export function renderState(state: ServerState): void {
  if (isStale(state)) return;
  store.update({ server: state });
  renderRuntimeMode();
  renderApplyButton();
  renderDiagnostics(state.diagnostics ?? []);
  renderServer(state);
  renderPreview(state);
  renderNetworks(state.networks ?? []);
  if (state.error) showError(state.error);
}

function renderDiagnostics(keys: string[]): void {
  const element = byId('diagnostics');
  element.replaceChildren(...keys.map((key) => {
    const paragraph = document.createElement('p');
    paragraph.textContent = translate(key);
    return paragraph;
  }));
  element.hidden = keys.length === 0;
}

/** The last part of a path, the way the App names a folder in the state. */
function folderName(path: string): string {
  return path.replace(/(?<=.)[\\/]+$/, '').split(/[\\/]/).at(-1) || path;
}

function showFolder(folder: string, name: string): void {
  byId('drop-zone').classList.toggle('has-folder', folder !== '');
  byId('folder-title').textContent = name || translate('dropTitle');
  const detail = byId('folder-detail');
  detail.textContent = folder || translate('dropDetail');
  detail.title = folder;
}

function showTitle(text: string): void {
  document.title = text ? `${text} – ${productName}` : productName;
}

/** The folder, the server's controls, the status line and the window title. */
function renderServer(state: ServerState | null): void {
  const folder = state?.folder ?? '';
  const running = state?.running ?? false;
  document.querySelector('main')?.classList.toggle('is-running', running);
  showFolder(folder, state?.folderName ?? '');
  button('choose').textContent = translate(folder ? 'switch' : 'choose');
  const toggle = button('toggle');
  toggle.hidden = !folder;
  toggle.textContent = translate(running ? 'stop' : 'start');
  toggle.classList.toggle('primary', !running);
  const status = byId('status');
  // Before the first state there is nothing true to say.
  status.textContent = !state ? '' : running ? translate('running', { port: state.port })
    : translate(folder ? 'stopped' : 'ready');
  status.classList.toggle('running', running);
  const served = { folder: state?.folderName, port: state?.port };
  showTitle(folder ? translate(running ? 'title.served' : 'title.stopped', served) : '');
  renderStarting();
}

/** A start in progress shows its folder and the seconds it has taken over the state's own. */
function renderStarting(): void {
  const { starting } = store.state;
  if (!starting) return;
  const name = folderName(starting.folder);
  showFolder(starting.folder, name);
  button('toggle').hidden = true;
  const status = byId('status');
  status.textContent = translate('starting', { seconds: starting.seconds });
  status.classList.remove('running');
  showTitle(translate('title.starting', { folder: name }));
}

/**
 * Shows `folder` as starting, counting the seconds from now, until `work` settles: starting a
 * back end can take many seconds, and the state changes only at the end.
 */
export async function whileStarting(folder: string, work: () => Promise<void>): Promise<void> {
  const since = Date.now();
  const tick = () => {
    store.update({ starting: { folder, seconds: Math.floor((Date.now() - since) / 1000) } });
    renderStarting();
  };
  tick();
  const ticker = setInterval(tick, 1000);
  try {
    await work();
  } finally {
    clearInterval(ticker);
    store.update({ starting: null });
    renderServer(store.state.server);
  }
}

function renderPreview(state: ServerState): void {
  byId('preview').hidden = !state.running;
  const link = byId<HTMLAnchorElement>('local-url');
  link.textContent = state.localUrl;
  link.href = state.localUrl || '#';
  const warning = byId('warning');
  warning.textContent = state.warning ? translate(state.warning) : '';
  warning.hidden = !(state.warning && state.running);
}

/** The App announces only the changes it makes itself; a back end that ended is found by polling. */
export function startPoll(): void {
  setInterval(() => {
    if (document.visibilityState === 'visible') void poll();
  }, pollInterval);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') void poll();
  });
}

async function poll(): Promise<void> {
  if (store.state.busy) return;
  try {
    const state = await getState();
    if (state.revision !== store.state.server?.revision) renderState(state);
  } catch {
    // A failed poll is not the user's concern; the next one tries again.
  }
}

async function toggle(): Promise<void> {
  const toggled = async () => renderState(await toggleServer());
  const state = store.state.server;
  // Stopping is quick; a start may keep a back end busy for seconds.
  return state?.folder && !state.running ? whileStarting(state.folder, toggled) : toggled();
}

export function attachServerButtons(): void {
  button('toggle').addEventListener('click', () => void runOperation(toggle));
  const open = () => void runOperation(() => openPreview());
  button('open').addEventListener('click', open);
  byId('local-url').addEventListener('click', (event) => {
    event.preventDefault();
    open();
  });
  button('quit').addEventListener('click', () => void runOperation(() => quitApp()));
}
