import { appMode, parseMessage } from '../bridge';
import { allButtons, byId } from '../dom';
import { translate, translateMessage } from '../i18n';
import { showDragging } from '../operations/folders';
import { showError } from '../operations/run';
import type { PageState } from '../store';

/** Every button rests while an operation runs; outside the app there is nothing a button could call. */
export function renderControls({ busy }: PageState): void {
  byId('drop-zone').setAttribute('aria-busy', String(busy));
  for (const element of allButtons()) element.disabled = busy || !appMode;
}

/** Once the App has quit under a page that stays open, nothing on it works; the status line says why. */
export function renderEnded({ ended }: PageState): void {
  if (!ended) return;
  document.querySelector('main')?.toggleAttribute('inert', true);
  byId('status').textContent = translate('error.quitting');
}

/** Shows the message without its detail, which is meant for the log and not for the user. */
export function renderError({ error }: PageState): void {
  const element = byId('error');
  element.hidden = !error;
  if (error) element.textContent = translateMessage(parseMessage(error));
}

export function renderDropZone({ dragging }: PageState): void {
  byId('drop-zone').classList.toggle('dragging', dragging);
}

/** The App hands over native drops itself; the page only shows where to drop. */
export function attachDropHandling(): void {
  window.addEventListener('dragover', (event) => {
    event.preventDefault();
    if (appMode) showDragging(true);
  });
  window.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null) showDragging(false);
  });
  window.addEventListener('drop', (event) => {
    event.preventDefault();
    showDragging(false);
    if (!appMode) showError('error.nativeOnly');
  });
}
