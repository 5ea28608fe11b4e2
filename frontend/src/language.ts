import { appMode, getLanguage, setLanguage, type LanguageSettings } from './bridge';
import { byId } from './dom';
import {
  getCurrentLanguage, isLanguageTag, languageNames, languageTags, resolveLanguage, setCurrentLanguage, translate,
} from './i18n';
import { renderCurrentLog } from './logs';
import { displayError, runOperation, showError } from './operation';
import { renderRuntimeMode } from './settings';
import { renderState } from './state';
import { store } from './store';

/** Where the page keeps the choice when it runs outside the app. */
const storageKey = 'tamso-server-language';

export function webViewLanguage(): string {
  return resolveLanguage(navigator.language || 'en');
}

function picker(): HTMLSelectElement {
  return byId<HTMLSelectElement>('language');
}

export function fillLanguagePicker(): void {
  picker().replaceChildren(
    new Option(translate('automatic'), 'auto'),
    ...languageTags.map((tag) => new Option(languageNames[tag], tag)),
  );
}

function translateMarkup(): void {
  for (const element of document.querySelectorAll<HTMLElement>('[data-i18n]')) {
    element.textContent = translate(element.dataset.i18n ?? '');
  }
  for (const element of document.querySelectorAll<HTMLElement>('[data-i18n-aria-label]')) {
    element.setAttribute('aria-label', translate(element.dataset.i18nAriaLabel ?? ''));
  }
  for (const element of document.querySelectorAll<HTMLElement>('[data-i18n-alt]')) {
    element.setAttribute('alt', translate(element.dataset.i18nAlt ?? ''));
  }
}

export function applyLanguage(settings: LanguageSettings): void {
  store.update({ language: settings });
  setCurrentLanguage(settings.language);
  document.documentElement.lang = getCurrentLanguage();
  translateMarkup();
  document.dispatchEvent(new CustomEvent('tamso:language', { detail: settings.language }));
  renderRuntimeMode();
  renderCurrentLog();
  picker().options[0].text = translate('automatic');
  picker().value = settings.preference;
  // The markup pass reset the texts that depend on the state; render them again.
  const { server, error } = store.state;
  if (server) renderState(server);
  if (error) displayError(error);
  if (!appMode) showPreviewTexts();
}

/** Outside the app the page can only say what it is. */
function showPreviewTexts(): void {
  byId('status').textContent = translate('browserPreview');
  byId('tray-hint').textContent = translate('browserHint');
}

/**
 * The page always runs on the App's own machine (in its window, or on loopback through the
 * test bridge), so the web view's platform is the App's. Texts that differ by system, such as
 * firewall advice, name their Linux version in `data-i18n-linux`.
 */
export function choosePlatformTexts(): void {
  if (!/^linux/i.test(navigator.platform)) return;
  for (const element of document.querySelectorAll<HTMLElement>('[data-i18n-linux]')) {
    element.dataset.i18n = element.dataset.i18nLinux;
  }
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

/** The language load at start-up; it applies a language in every case, which operations wait for. */
export async function loadLanguage(): Promise<void> {
  picker().disabled = true;
  try {
    applyLanguage(appMode ? await getLanguage() : previewSettings(storedPreference()));
  } catch (error) {
    // Without the App's answer the page follows the web view.
    applyLanguage(previewSettings('auto'));
    showError(error);
  } finally {
    if (!store.state.busy) picker().disabled = false;
  }
}

async function changeLanguage(value: string): Promise<void> {
  try {
    if (appMode) {
      applyLanguage(await setLanguage(value));
    } else {
      storePreference(value);
      applyLanguage(previewSettings(value));
    }
  } catch (error) {
    picker().value = store.state.language?.preference ?? 'auto';
    throw error;
  }
}

export function attachLanguagePicker(): void {
  picker().addEventListener('change', () => {
    void runOperation(() => changeLanguage(picker().value), { keepsError: true });
  });
}
