import { appMode, chooseMappingTarget, getProjectOptions, startConfigured, type URLMapping } from './bridge';
import { button, byId } from './dom';
import { translate } from './i18n';
import { runOperation } from './operation';
import { page } from './page';
import { renderState } from './state';

const panel = {
  /** Not editable here, but sent back on Apply so the served page stays the same. */
  entryPath: '',
  mappings: [] as URLMapping[],
};

function runtimeMode(): HTMLSelectElement {
  return byId<HTMLSelectElement>('runtime-mode');
}

function phpHtml(): HTMLInputElement {
  return byId<HTMLInputElement>('php-html');
}

/** Shows the saved options of the folder just started from a drop or a choice. */
export async function loadProjectSettings(): Promise<void> {
  const options = await getProjectOptions();
  panel.entryPath = options.entryPath ?? '';
  runtimeMode().value = options.mode || 'auto';
  phpHtml().checked = options.phpHtml === true;
  panel.mappings = [...(options.mappings ?? [])];
  renderMappings();
  updateRuntimeHints();
}

/** With "auto" the hint follows the mode the server detected. */
export function updateRuntimeHints(): void {
  const chosen = runtimeMode().value;
  const mode = chosen === 'auto' ? page.currentState?.mode ?? '' : chosen;
  byId('python-runtime-hint').hidden = mode !== 'python';
  byId('node-runtime-hint').hidden = mode !== 'node';
}

function renderMappings(): void {
  byId('mapping-list').replaceChildren(...panel.mappings.map(mappingItem));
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
  remove.disabled = !appMode || page.busy;
  remove.addEventListener('click', () => {
    panel.mappings.splice(panel.mappings.indexOf(mapping), 1);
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
    panel.mappings.push({ url, target });
    renderMappings();
  });
}

function applySettings(): void {
  void runOperation(async () => {
    const folder = page.currentState?.folder;
    if (!folder) return;
    renderState(await startConfigured(folder, {
      mode: runtimeMode().value,
      entryPath: panel.entryPath,
      phpHtml: phpHtml().checked,
      mappings: [...panel.mappings],
    }));
  });
}

export function attachSettingsPanel(): void {
  runtimeMode().addEventListener('change', updateRuntimeHints);
  button('mapping-file').addEventListener('click', () => addMapping(false));
  button('mapping-folder').addEventListener('click', () => addMapping(true));
  button('apply-settings').addEventListener('click', applySettings);
}
