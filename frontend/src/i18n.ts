// The page carries its own copy of the eight catalogs so it can translate message keys that
// operations and states deliver, without asking the App.
import type { Message } from './bridge';
import en from './locales/en.json';
import ja from './locales/ja.json';
import zhHans from './locales/zh-Hans.json';
import zhHant from './locales/zh-Hant.json';
import fr from './locales/fr.json';
import hi from './locales/hi.json';
import pl from './locales/pl.json';
import pt from './locales/pt.json';

type Catalog = Record<string, string>;

export const languageTags = ['en', 'ja', 'zh-Hans', 'zh-Hant', 'fr', 'hi', 'pl', 'pt'] as const;

const catalogs: Record<string, Catalog> = {
  en, ja, 'zh-Hans': zhHans, 'zh-Hant': zhHant, fr, hi, pl, pt,
};

// Shown in the picker in their own language, never translated.
export const languageNames: Record<string, string> = {
  en: 'English',
  ja: '日本語',
  'zh-Hans': '简体中文',
  'zh-Hant': '繁體中文',
  fr: 'Français',
  hi: 'हिन्दी',
  pl: 'Polski',
  pt: 'Português (Brasil)',
};

let currentLanguage = 'en';

export function getCurrentLanguage(): string {
  return currentLanguage;
}

export function setCurrentLanguage(tag: string): void {
  currentLanguage = resolveLanguage(tag);
}

export function isLanguageTag(value: string): boolean {
  return (languageTags as readonly string[]).includes(value);
}

/** Maps any language tag onto one of the eight, exactly as the App does. */
export function resolveLanguage(tag: string): string {
  const [primary, ...subtags] = tag.replaceAll('_', '-').toLowerCase().split('-');
  if (primary === 'zh') {
    const script = subtags.find((s) => s === 'hans' || s === 'hant');
    if (script) return script === 'hans' ? 'zh-Hans' : 'zh-Hant';
    return subtags.some((s) => s === 'tw' || s === 'hk' || s === 'mo') ? 'zh-Hant' : 'zh-Hans';
  }
  return isLanguageTag(primary) ? primary : 'en';
}

/** A text that names `{detail}` shows the message's detail (a folder, say); others leave it to the log. */
export function translateMessage({ key, detail }: Message): string {
  return translate(key, detail === undefined ? {} : { detail });
}

export function translate(key: string, values: Record<string, unknown> = {}): string {
  const catalog = catalogs[currentLanguage];
  const text = Object.hasOwn(catalog, key) ? catalog[key]
    : Object.hasOwn(catalogs.en, key) ? catalogs.en[key]
    : catalog['error.generic'];
  return text.replace(/\{(\w+)\}/g, (placeholder, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : placeholder);
}
