import { afterEach, describe, expect, it } from 'vitest';
import en from './locales/en.json';
import ja from './locales/ja.json';
import { parseMessage } from './bridge';
import { resolveLanguage, setCurrentLanguage, translate, translateMessage } from './i18n';

afterEach(() => setCurrentLanguage('en'));

describe('resolveLanguage', () => {
  it.each([
    ['ja-JP', 'ja'], ['EN-us', 'en'], ['pt_BR', 'pt'], ['pt-PT', 'pt'], ['fr-CA', 'fr'],
    ['zh', 'zh-Hans'], ['zh-SG', 'zh-Hans'], ['zh_TW', 'zh-Hant'], ['zh-HK', 'zh-Hant'], ['zh-MO', 'zh-Hant'],
    ['zh-Hans-HK', 'zh-Hans'], ['zh-Hant', 'zh-Hant'], ['zh-hant-CN', 'zh-Hant'], ['zh--tw', 'zh-Hant'],
    ['de-DE', 'en'], ['', 'en'], ['auto', 'en'], ['hans', 'en'],
  ])('%j gives %j', (tag, expected) => {
    expect(resolveLanguage(tag)).toBe(expected);
  });
});

describe('translate', () => {
  it('fills named placeholders and leaves those without a value', () => {
    expect(translate('running', { port: 8080 })).toBe(en.running.replace('{port}', '8080'));
    expect(translate('running')).toBe(en.running);
    expect(translate('running', { other: 1 })).toContain('{port}');
  });

  it('uses the current language and falls back to its own generic error text', () => {
    setCurrentLanguage('ja');
    expect(translate('copied')).toBe(ja.copied);
    expect(translate('error.noSuchKey')).toBe(ja['error.generic']);
  });
});

describe('App messages', () => {
  it('splits at the first colon and shows a detail only where the text names it', () => {
    expect(parseMessage('error.runtimeAccess: /root/site: x')).toEqual({ key: 'error.runtimeAccess', detail: '/root/site: x' });
    expect(translateMessage(parseMessage('error.runtimeAccess: /root/site: x'))).toBe(
      en['error.runtimeAccess'].replace('{detail}', '/root/site: x'));
    expect(translateMessage(parseMessage('error.runtimeStart: PHP Fatal error: log tail'))).toBe(en['error.runtimeStart']);
    expect(translateMessage(parseMessage('error.ports'))).toBe(en['error.ports']);
  });
});
