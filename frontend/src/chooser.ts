import {
  appMode, getState, inspectFolder, inspectProjectFolder, onFileDrop, pickFolder, startEntry,
  type FolderCandidate, type FolderInspection,
} from './bridge';
import { button, byId } from './dom';
import { translate } from './i18n';
import { runOperation, showError } from './operation';
import { loadProjectSettings } from './settings';
import { renderState, whileStarting } from './state';
import { store } from './store';

type ChoiceKind = 'folder' | 'file';

const pagePattern = /\.(?:html?|php)$/i;

/** Entries such as app.py or server.js start the project without an entry page. */
export function entryPathFor(entry: string): string {
  return pagePattern.test(entry) ? entry : '';
}

/** A page's path relative to the project root, with "/" as the App expects on every system. */
export function pageEntryPath(root: string, path: string): string {
  return path.slice(root.length).replace(/^[\\/]/, '').replaceAll('\\', '/');
}

/** Where the chooser is: the project root, then the way down from it. */
export function chooserPathText(root: string, folder: string): string {
  const relative = (folder.startsWith(root) ? folder.slice(root.length) : folder).replaceAll('\\', '/');
  return relative ? `${root}  ›  ${relative.replace(/^\//, '')}` : root;
}

function dialog(): HTMLDialogElement {
  return byId<HTMLDialogElement>('folder-dialog');
}

function choiceButtons(): HTMLButtonElement[] {
  return Array.from(byId('folder-choices').querySelectorAll('button'));
}

async function openFolder(path: string): Promise<void> {
  const inspection = await inspectFolder(path);
  store.update({ chooserRoot: inspection.folder });
  const entry = inspection.savedEntry || inspection.entry;
  if (entry) await startWithEntry(entry);
  else showFolderChooser(inspection, []);
}

async function startWithEntry(entry: string): Promise<void> {
  const entryPath = entryPathFor(entry);
  const state = await startEntry(store.state.chooserRoot, entryPath).catch(async (error: unknown) => {
    // The start's own error is the one to show, whatever happens after it.
    await followFailedStart(entryPath).catch(() => undefined);
    throw error;
  });
  renderState(state);
  try {
    await loadProjectSettings();
  } finally {
    // The server is running either way, so the chooser has done its job.
    dialog().close();
    store.update({ chooserTrail: [] });
  }
}

/**
 * A failed start while nothing was served leaves its folder on screen, stopped. The panel then
 * belongs to that folder, so that Apply can start it with other settings.
 */
async function followFailedStart(entryPath: string): Promise<void> {
  renderState(await getState());
  if (store.state.server?.folder === store.state.chooserRoot) await loadProjectSettings(entryPath);
}

/** Shows the folder of `inspection`, one step down the `trail` that led to it. */
function showFolderChooser(inspection: FolderInspection, trail: string[]): void {
  const chooserTrail = trail.at(-1) === inspection.folder ? trail : [...trail, inspection.folder];
  store.update({ chooserTrail, chooserListing: inspection });
  byId('folder-dialog-path').textContent = chooserPathText(store.state.chooserRoot, inspection.folder);
  byId('folder-back').hidden = chooserTrail.length < 2;
  const entries = [
    ...inspection.children.map((candidate) => choice(candidate, 'folder')),
    ...inspection.files.map((candidate) => choice(candidate, 'file')),
  ];
  byId('folder-empty').hidden = entries.length > 0;
  byId('folder-choices').replaceChildren(...entries);
  store.update({ chooserSelected: entries.at(0)?.dataset.path ?? null });
  markSelection();
  if (!dialog().open) dialog().showModal();
  entries.at(0)?.focus();
}

function choice(candidate: FolderCandidate, kind: ChoiceKind): HTMLButtonElement {
  const element = document.createElement('button');
  element.type = 'button';
  element.className = 'choice';
  element.dataset.path = candidate.path;
  element.dataset.kind = kind;
  const name = document.createElement('strong');
  const mark = document.createElement('span');
  mark.setAttribute('aria-hidden', 'true');
  mark.textContent = kind === 'folder' ? '▸ ' : '▤ ';
  name.append(mark, candidate.name);
  const note = document.createElement('span');
  note.className = 'choice-note';
  note.dataset.i18n = kind === 'folder' ? 'folder.browse' : 'folder.page';
  note.textContent = translate(note.dataset.i18n);
  element.append(name, note);
  element.addEventListener('focus', () => {
    store.update({ chooserSelected: candidate.path });
    markSelection();
  });
  element.addEventListener('click', () => void runOperation(() => chooseEntry(candidate.path)));
  return element;
}

async function chooseEntry(path: string): Promise<void> {
  const root = store.state.chooserRoot;
  if (store.state.chooserListing?.files.some((file) => file.path === path)) {
    await whileStarting(root, () => startWithEntry(pageEntryPath(root, path)));
  } else {
    const inspection = await inspectProjectFolder(root, path);
    showFolderChooser(inspection, store.state.chooserTrail);
  }
}

export function markSelection(): void {
  for (const element of choiceButtons()) {
    const selected = element.dataset.path === store.state.chooserSelected;
    element.classList.toggle('selected', selected);
    element.setAttribute('aria-pressed', String(selected));
  }
  button('folder-select').disabled = !appMode || store.state.busy || store.state.chooserSelected === null;
}

/** Resolves at once when the chooser is closed, else when it closes next. */
export function whenChooserClosed(): Promise<void> {
  if (!dialog().open) return Promise.resolve();
  return new Promise((resolve) => dialog().addEventListener('close', () => resolve(), { once: true }));
}

function pickAndOpen(): Promise<void> {
  return runOperation(async () => {
    const path = await pickFolder();
    if (path) await whileStarting(path, () => openFolder(path));
  });
}

function moveFocus(event: KeyboardEvent): void {
  const choices = choiceButtons();
  const current = choices.indexOf(document.activeElement as HTMLButtonElement);
  const targets: Record<string, number> = {
    ArrowDown: Math.min(current + 1, choices.length - 1),
    ArrowUp: Math.max(current - 1, 0),
    Home: 0,
    End: choices.length - 1,
  };
  if (!(event.key in targets) || choices.length === 0) return;
  event.preventDefault();
  choices[targets[event.key]].focus();
}

export function attachChooser(): void {
  button('choose').addEventListener('click', () => void pickAndOpen());
  button('folder-other').addEventListener('click', () => void pickAndOpen());
  button('folder-cancel').addEventListener('click', () => dialog().close());
  button('folder-select').addEventListener('click', () => {
    const selected = store.state.chooserSelected;
    if (selected !== null) void runOperation(() => chooseEntry(selected));
  });
  button('folder-back').addEventListener('click', () => void runOperation(async () => {
    const { chooserRoot: root, chooserTrail: trail } = store.state;
    if (trail.length < 2) return;
    const parent = trail.at(-2) ?? root;
    showFolderChooser(await inspectProjectFolder(root, parent), trail.slice(0, -1));
  }));
  byId('folder-choices').addEventListener('keydown', moveFocus);
}

/** The App hands over native drops with full paths; the page only shows where to drop. */
export function attachDropHandling(): void {
  const zone = byId('drop-zone');
  window.addEventListener('dragover', (event) => {
    event.preventDefault();
    if (appMode) zone.classList.add('dragging');
  });
  window.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null) zone.classList.remove('dragging');
  });
  window.addEventListener('drop', (event) => {
    event.preventDefault();
    zone.classList.remove('dragging');
    if (!appMode) showError('error.nativeOnly');
  });
  onFileDrop((paths) => {
    if (paths.length !== 1) showError('error.dropOne');
    else void runOperation(() => whileStarting(paths[0], () => openFolder(paths[0])));
  });
}
