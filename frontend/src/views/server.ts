import { appMode, type ServerState } from '../bridge';
import { button, byId } from '../dom';
import { translate } from '../i18n';
import { openInBrowser, quit, toggleRunning } from '../operations/server';
import { folderName } from '../paths';
import type { PageState } from '../store';

const productName = 'Tamso Server';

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

function statusText(server: ServerState | null, copied: boolean): string {
  if (!appMode) return translate('browserPreview');
  if (copied) return translate('copied');
  // Before the first state there is nothing true to say.
  if (!server) return '';
  return server.running ? translate('running', { port: server.port }) : translate(server.folder ? 'stopped' : 'ready');
}

/**
 * The folder, the server's controls, the status line and the window title. A start in progress
 * shows its folder and the seconds it has taken over the state's own.
 */
export function renderServer({ server, starting, copied }: PageState): void {
  const folder = server?.folder ?? '';
  const running = server?.running ?? false;
  document.querySelector('main')?.classList.toggle('is-running', running);
  button('choose').textContent = translate(folder ? 'switch' : 'choose');
  const toggle = button('toggle');
  toggle.hidden = !folder || starting !== null;
  toggle.textContent = translate(running ? 'stop' : 'start');
  toggle.classList.toggle('primary', !running);
  const status = byId('status');
  status.classList.toggle('running', running && !starting);
  if (starting) {
    const name = folderName(starting.folder);
    showFolder(starting.folder, name);
    status.textContent = translate('starting', { seconds: starting.seconds });
    showTitle(translate('title.starting', { folder: name }));
    return;
  }
  // A drive's root (D:\) has no name of its own: the page names it by its path.
  const name = server?.folderName || folderName(folder);
  showFolder(folder, name);
  status.textContent = statusText(server, copied);
  const served = { folder: name, port: server?.port };
  showTitle(folder ? translate(running ? 'title.served' : 'title.stopped', served) : '');
}

/** The local address and the warning that goes with serving it. */
export function renderPreview({ server }: PageState): void {
  byId('preview').hidden = !server?.running;
  const link = byId<HTMLAnchorElement>('local-url');
  link.textContent = server?.localUrl ?? '';
  link.href = server?.localUrl || '#';
  byId('local-https-url').textContent = server?.localHttpsUrl ?? '';
  byId('local-https-row').hidden = !server?.localHttpsUrl;
  const warning = byId('warning');
  warning.textContent = server?.warning ? translate(server.warning) : '';
  warning.hidden = !(server?.warning && server.running);
}

export function renderDiagnostics({ server }: PageState): void {
  const keys = server?.diagnostics ?? [];
  const element = byId('diagnostics');
  element.replaceChildren(...keys.map((key) => {
    const paragraph = document.createElement('p');
    paragraph.textContent = translate(key);
    return paragraph;
  }));
  element.hidden = keys.length === 0;
}

export function attachServerButtons(): void {
  button('toggle').addEventListener('click', () => void toggleRunning());
  button('open').addEventListener('click', () => void openInBrowser());
  byId('local-url').addEventListener('click', (event) => {
    event.preventDefault();
    void openInBrowser();
  });
  button('quit').addEventListener('click', () => void quit());
}
