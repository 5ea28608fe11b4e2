import { appMode, chooseMappingTarget, getProjectOptions, startConfigured, type URLMapping } from './bridge';
import { button, byId } from './dom';
import { translate } from './i18n';
import { runOperation } from './operation';
import { renderState, whileStarting } from './state';
import { store } from './store';

// Names short enough for the label of "auto"; the picker's own options say more.
const detectedModeNames: Record<string, string> = { apache: 'Apache + PHP', python: 'Python', node: 'Node.js' };

function runtimeMode(): HTMLSelectElement {
  return byId<HTMLSelectElement>('runtime-mode');
}

function phpHtml(): HTMLInputElement {
  return byId<HTMLInputElement>('php-html');
}

/**
 * Shows the saved options of the folder on screen. After a start that failed, the page it
 * tried (`triedEntryPath`) stands in for the saved one, so that Apply tries the same page.
 */
export async function loadProjectSettings(triedEntryPath?: string): Promise<void> {
  const options = await getProjectOptions();
  const appliedMode = options.mode || 'auto';
  store.update({ entryPath: triedEntryPath ?? options.entryPath ?? '', appliedMode, mappings: options.mappings ?? [] });
  runtimeMode().value = appliedMode;
  phpHtml().checked = options.phpHtml === true;
  renderMappings();
  renderRuntimeMode();
}

function detectedMode(): string {
  return store.state.appliedMode === 'auto' ? store.state.server?.mode ?? '' : '';
}

/** "Automatic" names what the server detected, and the hint follows the mode in effect. */
export function renderRuntimeMode(): void {
  const detected = detectedMode();
  const name = detected === 'static' ? translate('server.static') : detectedModeNames[detected] ?? detected;
  runtimeMode().options[0].text = name ? translate('server.autoDetected', { mode: name }) : translate('automatic');
  const chosen = runtimeMode().value;
  const mode = chosen === 'auto' ? detected : chosen;
  byId('python-runtime-hint').hidden = mode !== 'python';
  byId('node-runtime-hint').hidden = mode !== 'node';
}

/** Apply starts the folder on screen; without one it has nothing to start. */
export function renderApplyButton(): void {
  button('apply-settings').disabled = !appMode || store.state.busy || !store.state.server?.folder;
}

function renderMappings(): void {
  byId('mapping-list').replaceChildren(...store.state.mappings.map(mappingItem));
}

function mappingItem(mapping: URLMapping, index: number): HTMLLIElement {
  const item = document.createElement('li');
  const text = document.createElement('span');
  text.id = `mapping-${index}`;
  text.textContent = `${mapping.url} → ${mapping.target}`;
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.dataset.i18n = 'server.remove';
  remove.textContent = translate('server.remove');
  remove.setAttribute('aria-describedby', text.id);
  remove.disabled = !appMode || store.state.busy;
  remove.addEventListener('click', () => {
    store.update({ mappings: store.state.mappings.filter((kept) => kept !== mapping) });
    renderMappings();
  });
  item.append(text, remove);
  return item;
}

function addMapping(directory: boolean): void {
  void runOperation(async () => {
    const url = byId<HTMLInputElement>('mapping-url').value.trim();
    if (!url.startsWith('/')) throw new Error('error.mappingURL');
    const target = await chooseMappingTarget(directory);
    if (!target) return;
    store.update({ mappings: [...store.state.mappings, { url, target }] });
    renderMappings();
  });
}

function applySettings(): void {
  void runOperation(async () => {
    const folder = store.state.server?.folder;
    if (!folder) return;
    const mode = runtimeMode().value;
    await whileStarting(folder, async () => renderState(await startConfigured(folder, {
      mode,
      entryPath: store.state.entryPath,
      phpHtml: phpHtml().checked,
      mappings: store.state.mappings,
    })));
    store.update({ appliedMode: mode });
    renderRuntimeMode();
  });
}

export function attachSettingsPanel(): void {
  runtimeMode().addEventListener('change', renderRuntimeMode);
  button('mapping-file').addEventListener('click', () => addMapping(false));
  button('mapping-folder').addEventListener('click', () => addMapping(true));
  button('apply-settings').addEventListener('click', applySettings);
}
