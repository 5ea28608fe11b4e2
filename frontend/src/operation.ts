import { appMode, parseMessage } from './bridge';
import { markSelection } from './chooser';
import { allButtons, byId } from './dom';
import { translateMessage } from './i18n';
import { setLogText } from './logs';
import { renderApplyButton } from './settings';
import { store } from './store';

/**
 * Runs one user operation at a time. Clicks that arrive meanwhile are dropped rather than
 * queued, so a double click never starts or stops the server twice. An operation clears the
 * error shown unless it `keepsError`: a language change shows it again in the new language.
 */
export async function runOperation(work: () => Promise<void>, { keepsError = false } = {}): Promise<void> {
  if (store.state.busy) return;
  store.update({ busy: true });
  if (!keepsError) clearError();
  lockControls(true);
  try {
    await store.until((state) => state.language !== null);
    await work();
  } catch (error) {
    showError(error);
  } finally {
    store.update({ busy: false });
    lockControls(false);
    markSelection();
    renderApplyButton();
  }
}

function lockControls(locked: boolean): void {
  byId<HTMLSelectElement>('language').disabled = locked;
  byId('drop-zone').setAttribute('aria-busy', String(locked));
  // Outside the app there is nothing a button could call.
  for (const element of allButtons()) element.disabled = locked || !appMode;
}

function clearError(): void {
  store.update({ error: '' });
  byId('error').hidden = true;
}

/** Shows the text of a message key; a back end's Apache log tail goes to the log view. */
export function showError(error: unknown): void {
  const message = error instanceof Error ? error.message : String(error);
  displayError(message);
  const { key, detail } = parseMessage(message);
  if (key === 'error.apacheConfig') {
    setLogText(detail ?? '');
    byId<HTMLDetailsElement>('server-logs').open = true;
  }
}

/** Shows the message without its detail, which is meant for the log and not for the user. */
export function displayError(message: string): void {
  store.update({ error: message });
  const element = byId('error');
  element.textContent = translateMessage(parseMessage(message));
  element.hidden = false;
}
