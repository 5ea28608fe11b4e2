import { appMode, getLanguage, setLanguage, type LanguageSettings } from '../bridge';
import { isLanguageTag, resolveLanguage } from '../i18n';
import { store } from '../store';
import { runOperation, showError } from './run';
import { acceptState } from './server';

/** Where the page keeps the choice when it runs outside the app. */
const storageKey = 'tamso-server-language';

export function webViewLanguage(): string {
  return resolveLanguage(navigator.language || 'en');
}

function previewSettings(preference: string): LanguageSettings {
  return { preference, language: preference === 'auto' ? webViewLanguage() : preference };
}

function storedPreference(): string {
  try {
    const value = localStorage.getItem(storageKey) ?? 'auto';
    return value === 'auto' || isLanguageTag(value) ? value : 'auto';
  } catch {
    return 'auto';
  }
}

function storePreference(value: string): void {
  try {
    localStorage.setItem(storageKey, value);
  } catch {
    // Without storage the choice lasts until the page is reloaded.
  }
}

export function applyLanguage(language: LanguageSettings): void {
  store.update({ language, languageChoice: language.preference });
  const { server } = store.state;
  if (server) acceptState(server);
}

/** The language load at start-up; it applies a language in every case, which operations wait for. */
export async function loadLanguage(): Promise<void> {
  try {
    applyLanguage(appMode ? await getLanguage() : previewSettings(storedPreference()));
  } catch (error) {
    // Without the App's answer the page follows the web view.
    applyLanguage(previewSettings('auto'));
    showError(error);
  }
}

export function changeLanguage(preference: string): Promise<void> {
  store.update({ languageChoice: preference });
  return runOperation(async () => {
    try {
      if (!appMode) storePreference(preference);
      applyLanguage(appMode ? await setLanguage(preference) : previewSettings(preference));
    } catch (error) {
      store.update({ languageChoice: store.state.language?.preference ?? 'auto' });
      throw error;
    }
  }, { keepsError: true });
}
