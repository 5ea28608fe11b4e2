import { getState, inspectFolder, inspectProjectFolder, pickFolder, startEntry, type FolderInspection } from '../bridge';
import { entryPathFor, pageEntryPath } from '../paths';
import { store } from '../store';
import { runOperation, showError } from './run';
import { acceptState, whileStarting } from './server';
import { loadProjectSettings } from './settings';

/** Starts the folder's home page when the App knows it, else lets the user choose one. */
async function openFolder(path: string): Promise<void> {
  const inspection = await inspectFolder(path);
  store.update({ chooserRoot: inspection.folder });
  const entry = inspection.savedEntry || inspection.entry;
  if (entry) await startWithEntry(entry);
  else showListing(inspection, []);
}

async function startWithEntry(entry: string): Promise<void> {
  const entryPath = entryPathFor(entry);
  const state = await startEntry(store.state.chooserRoot, entryPath).catch(async (error: unknown) => {
    // The start's own error is the one to show, whatever happens after it.
    await followFailedStart(entryPath).catch(() => undefined);
    throw error;
  });
  acceptState(state);
  try {
    await loadProjectSettings();
  } finally {
    // The server is running either way, so the chooser has done its job.
    store.update({ chooserOpen: false, chooserTrail: [] });
  }
}

/**
 * A failed start while nothing was served leaves its folder on screen, stopped. The panel then
 * belongs to that folder, so that Apply can start it with other settings.
 */
async function followFailedStart(entryPath: string): Promise<void> {
  acceptState(await getState());
  if (store.state.server?.folder === store.state.chooserRoot) await loadProjectSettings(entryPath);
}

/** Shows the folder of `listing` in the chooser, one step down the `trail` that led to it. */
function showListing(listing: FolderInspection, trail: string[]): void {
  const first = [...listing.children, ...listing.files].at(0);
  store.update({
    chooserOpen: true,
    chooserTrail: trail.at(-1) === listing.folder ? trail : [...trail, listing.folder],
    chooserListing: listing,
    chooserSelected: first?.path ?? null,
  });
}

/** A page of the listing starts; a folder is opened in the chooser. */
export function chooseEntry(path: string): Promise<void> {
  return runOperation(async () => {
    const root = store.state.chooserRoot;
    if (store.state.chooserListing?.files.some((file) => file.path === path)) {
      await whileStarting(root, () => startWithEntry(pageEntryPath(root, path)));
    } else {
      const listing = await inspectProjectFolder(root, path);
      showListing(listing, store.state.chooserTrail);
    }
  });
}

export function chooseSelected(): void {
  const selected = store.state.chooserSelected;
  if (selected !== null) void chooseEntry(selected);
}

export function selectChoice(path: string): void {
  store.update({ chooserSelected: path });
}

export function goBack(): Promise<void> {
  return runOperation(async () => {
    const { chooserRoot: root, chooserTrail: trail } = store.state;
    if (trail.length < 2) return;
    const parent = trail.slice(0, -1);
    showListing(await inspectProjectFolder(root, parent.at(-1) ?? root), parent);
  });
}

export function closeChooser(): void {
  store.update({ chooserOpen: false });
}

export function pickAndOpen(): Promise<void> {
  return runOperation(async () => {
    const path = await pickFolder();
    if (path) await whileStarting(path, () => openFolder(path));
  });
}

/** The App hands over native drops with full paths, one folder at a time. */
export function openDropped(paths: string[]): void {
  if (paths.length !== 1) showError('error.dropOne');
  else void runOperation(() => whileStarting(paths[0], () => openFolder(paths[0])));
}

export function showDragging(dragging: boolean): void {
  store.update({ dragging });
}
