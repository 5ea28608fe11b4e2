import { appMode, type URLMapping } from '../bridge';
import { button, byId } from '../dom';
import { translate } from '../i18n';
import {
  addMapping, applySettings, choosePhpHtml, chooseLiveReload, chooseRuntimeMode, chooseSinglePageApp, removeMapping,
} from '../operations/settings';
import type { PageState } from '../store';

// Names short enough for the label of "auto"; the picker's own options say more.
const detectedModeNames: Record<string, string> = { apache: 'Apache + PHP', python: 'Python', node: 'Node.js' };

function runtimeModePicker(): HTMLSelectElement {
  return byId<HTMLSelectElement>('runtime-mode');
}

function phpHtml(): HTMLInputElement {
  return byId<HTMLInputElement>('php-html');
}

function singlePageApp(): HTMLInputElement {
  return byId<HTMLInputElement>('single-page-app');
}

function liveReload(): HTMLInputElement {
  return byId<HTMLInputElement>('live-reload');
}

/** "Automatic" names what the server detected, and the hint follows the mode in effect. */
export function renderRuntimeMode({ runtimeMode, appliedMode, server }: PageState): void {
  const detected = appliedMode === 'auto' ? server?.mode ?? '' : '';
  const name = detected === 'static' ? translate('server.static') : detectedModeNames[detected] ?? detected;
  const picker = runtimeModePicker();
  picker.options[0].text = name ? translate('server.autoDetected', { mode: name }) : translate('automatic');
  picker.value = runtimeMode;
  const mode = runtimeMode === 'auto' ? detected : runtimeMode;
  byId('python-runtime-hint').hidden = mode !== 'python';
  byId('node-runtime-hint').hidden = mode !== 'node';
  // A back end routes its own addresses; the fallback is the static server's.
  byId('single-page-app-option').hidden = mode !== '' && mode !== 'static';
}

export function renderPhpHtml(state: PageState): void {
  phpHtml().checked = state.phpHtml;
}

export function renderSinglePageApp(state: PageState): void {
  singlePageApp().checked = state.singlePageApp;
}

export function renderLiveReload(state: PageState): void {
  liveReload().checked = state.liveReload;
}

export function renderMappings({ mappings, busy }: PageState): void {
  byId('mapping-list').replaceChildren(...mappings.map((mapping, index) => mappingItem(mapping, index, busy)));
}

function mappingItem(mapping: URLMapping, index: number, busy: boolean): HTMLLIElement {
  const item = document.createElement('li');
  const text = document.createElement('span');
  text.id = `mapping-${index}`;
  text.textContent = `${mapping.url} → ${mapping.target}`;
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.dataset.i18n = 'server.remove';
  remove.textContent = translate('server.remove');
  remove.setAttribute('aria-describedby', text.id);
  remove.disabled = !appMode || busy;
  remove.addEventListener('click', () => removeMapping(mapping));
  item.append(text, remove);
  return item;
}

/** Apply starts the folder on screen; without one it has nothing to start. */
export function renderApplyButton({ busy, server }: PageState): void {
  button('apply-settings').disabled = !appMode || busy || !server?.folder;
}

export function attachSettingsPanel(): void {
  runtimeModePicker().addEventListener('change', () => chooseRuntimeMode(runtimeModePicker().value));
  phpHtml().addEventListener('change', () => choosePhpHtml(phpHtml().checked));
  singlePageApp().addEventListener('change', () => chooseSinglePageApp(singlePageApp().checked));
  liveReload().addEventListener('change', () => chooseLiveReload(liveReload().checked));
  const mappingUrl = () => byId<HTMLInputElement>('mapping-url').value;
  button('mapping-file').addEventListener('click', () => void addMapping(mappingUrl(), false));
  button('mapping-folder').addEventListener('click', () => void addMapping(mappingUrl(), true));
  button('apply-settings').addEventListener('click', () => void applySettings());
}
