import { parseMessage } from '../bridge';
import { store, type PageState } from '../store';

/** What shows `error`; an Apache configuration failure also hands its log tail to the log view. */
export function errorChanges(error: unknown): Partial<PageState> {
  const message = error instanceof Error ? error.message : String(error);
  const { key, detail } = parseMessage(message);
  return key === 'error.apacheConfig' ? { error: message, logText: detail ?? '', logsOpen: true } : { error: message };
}

export function showError(error: unknown): void {
  store.update(errorChanges(error));
}

/**
 * Runs one user operation at a time. Clicks that arrive meanwhile are dropped rather than
 * queued, so a double click never starts or stops the server twice. An operation clears the
 * error shown unless it `keepsError`: a language change shows it again in the new language.
 */
export async function runOperation(work: () => Promise<void>, { keepsError = false } = {}): Promise<void> {
  if (store.state.busy) return;
  store.update(keepsError ? { busy: true } : { busy: true, error: '' });
  try {
    await store.until((state) => state.language !== null);
    await work();
  } catch (error) {
    showError(error);
  } finally {
    store.update({ busy: false });
  }
}
