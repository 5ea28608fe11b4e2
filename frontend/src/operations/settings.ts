import { chooseMappingTarget, getProjectOptions, startConfigured, type URLMapping } from '../bridge';
import { store } from '../store';
import { runOperation } from './run';
import { acceptState, whileStarting } from './server';

/**
 * Takes the saved options of the folder on screen. After a start that failed, the page it
 * tried (`triedEntryPath`) stands in for the saved one, so that Apply tries the same page.
 */
export async function loadProjectSettings(triedEntryPath?: string): Promise<void> {
  const options = await getProjectOptions();
  const mode = options.mode || 'auto';
  store.update({
    entryPath: triedEntryPath ?? options.entryPath ?? '',
    appliedMode: mode,
    runtimeMode: mode,
    phpHtml: options.phpHtml === true,
    singlePageApp: options.singlePageApp === true,
    liveReload: options.liveReload === true,
    mappings: options.mappings ?? [],
  });
}

export function chooseRuntimeMode(runtimeMode: string): void {
  store.update({ runtimeMode });
}

export function choosePhpHtml(phpHtml: boolean): void {
  store.update({ phpHtml });
}

export function chooseSinglePageApp(singlePageApp: boolean): void {
  store.update({ singlePageApp });
}

export function chooseLiveReload(liveReload: boolean): void {
  store.update({ liveReload });
}

export function addMapping(urlPath: string, directory: boolean): Promise<void> {
  return runOperation(async () => {
    const url = urlPath.trim();
    if (!url.startsWith('/')) throw new Error('error.mappingURL');
    const target = await chooseMappingTarget(directory);
    if (target) store.update({ mappings: [...store.state.mappings, { url, target }] });
  });
}

export function removeMapping(mapping: URLMapping): void {
  store.update({ mappings: store.state.mappings.filter((kept) => kept !== mapping) });
}

/** Starts the folder on screen with the panel's options; without a folder there is nothing to start. */
export function applySettings(): Promise<void> {
  return runOperation(async () => {
    const { server, runtimeMode: mode, entryPath, phpHtml, mappings, singlePageApp, liveReload } = store.state;
    const folder = server?.folder;
    if (!folder) return;
    await whileStarting(folder, async () => acceptState(await startConfigured(folder, { mode, entryPath, phpHtml, mappings, singlePageApp, liveReload })));
    store.update({ appliedMode: mode });
  });
}
