import { appMode, inBrowserTab } from '../bridge';
import { byId } from '../dom';
import { getCurrentLanguage, languageNames, languageTags, setCurrentLanguage, translate } from '../i18n';
import { changeLanguage } from '../operations/language';
import type { PageState } from '../store';

function picker(): HTMLSelectElement {
  return byId<HTMLSelectElement>('language');
}

export function fillLanguagePicker(): void {
  picker().replaceChildren(
    new Option(translate('automatic'), 'auto'),
    ...languageTags.map((tag) => new Option(languageNames[tag], tag)),
  );
}

/**
 * The page always runs on the App's own machine (in its window, or on loopback through the
 * test bridge), so the web view's platform is the App's. Texts that differ by system, such as
 * firewall advice, name their Linux version in `data-i18n-linux`. Outside the app the footer
 * says what the page is instead of what closing the window does; in a browser tab, where
 * closing ends nothing, it says nothing.
 */
export function chooseMarkupTexts(): void {
  if (/^linux/i.test(navigator.platform)) {
    for (const element of document.querySelectorAll<HTMLElement>('[data-i18n-linux]')) {
      element.dataset.i18n = element.dataset.i18nLinux;
    }
  }
  if (!appMode) byId('tray-hint').dataset.i18n = 'browserHint';
  byId('tray-hint').hidden = inBrowserTab;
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

/** The markup's own texts in the new language; the views after this one write over some of them. */
export function renderLanguage({ language }: PageState): void {
  if (!language) return;
  setCurrentLanguage(language.language);
  document.documentElement.lang = getCurrentLanguage();
  translateMarkup();
  document.dispatchEvent(new CustomEvent('tamso:language', { detail: language.language }));
}

export function renderLanguagePicker({ language, languageChoice, busy }: PageState): void {
  const element = picker();
  element.options[0].text = translate('automatic');
  element.value = languageChoice;
  element.disabled = busy || language === null;
}

export function attachLanguagePicker(): void {
  picker().addEventListener('change', () => void changeLanguage(picker().value));
}
