import type { LanguageSettings, ServerState } from './bridge';
import { resolveLanguage } from './i18n';

/** Page-wide state shared by the panels; one page per window. */
export const page = {
  currentState: null as ServerState | null,
  busy: false,
  /** The raw message last shown by showError, re-shown on every language change. */
  currentError: '',
  /** A start under way: its folder and when the user asked for it, shown in place of the state's. */
  starting: null as { folder: string; since: number } | null,
  /** Until the first application: "auto" and the web view's own language. */
  languageSettings: { preference: 'auto', language: webViewLanguage() } as LanguageSettings,
  /** Settles (never rejects) when the language load at start-up is over. */
  languageLoad: Promise.resolve(),
};

export function webViewLanguage(): string {
  return resolveLanguage(navigator.language || 'en');
}
