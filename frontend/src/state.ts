import { getState, openPreview, quitApp, toggleServer, type ServerState } from './bridge';
import { button, byId } from './dom';
import { translate } from './i18n';
import { runOperation, showError } from './operation';
import { page } from './page';
import { renderNetworks } from './preview';
import { renderApplyButton, renderRuntimeMode } from './settings';

const pollInterval = 3000;

/**
 * States arrive as operation results, events and poll answers in any order; the revision
 * tells which is newer. An equal revision is rendered again (a language change relies on it).
 */
export function isStale(state: ServerState): boolean {
  return page.currentState !== null && state.revision < page.currentState.revision;
}

export function renderState(state: ServerState): void {
  if (isStale(state)) return;
  page.currentState = state;
  renderRuntimeMode();
  renderApplyButton();
  renderDiagnostics(state.diagnostics ?? []);
  renderFolder(state);
  renderServerControls(state);
  renderStatus(state);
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

function renderFolder(state: ServerState): void {
  const hasFolder = state.folder !== '';
  document.querySelector('main')?.classList.toggle('is-running', state.running);
  byId('drop-zone').classList.toggle('has-folder', hasFolder);
  byId('folder-title').textContent = state.folderName || translate('dropTitle');
  const detail = byId('folder-detail');
  detail.textContent = state.folder || translate('dropDetail');
  detail.title = state.folder;
}

function renderServerControls(state: ServerState): void {
  const hasFolder = state.folder !== '';
  button('choose').textContent = translate(hasFolder ? 'switch' : 'choose');
  const toggle = button('toggle');
  toggle.hidden = !hasFolder;
  toggle.textContent = translate(state.running ? 'stop' : 'start');
  toggle.classList.toggle('primary', !state.running);
}

function renderStatus(state: ServerState): void {
  const status = byId('status');
  status.textContent = state.running ? translate('running', { port: state.port })
    : translate(state.folder ? 'stopped' : 'ready');
  status.classList.toggle('running', state.running);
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
  if (page.busy) return;
  try {
    const state = await getState();
    if (page.currentState === null || state.revision !== page.currentState.revision) renderState(state);
  } catch {
    // A failed poll is not the user's concern; the next one tries again.
  }
}

export function attachServerButtons(): void {
  button('toggle').addEventListener('click', () => {
    void runOperation(async () => renderState(await toggleServer()));
  });
  const open = () => void runOperation(() => openPreview());
  button('open').addEventListener('click', open);
  byId('local-url').addEventListener('click', (event) => {
    event.preventDefault();
    open();
  });
  button('quit').addEventListener('click', () => void runOperation(() => quitApp()));
}
