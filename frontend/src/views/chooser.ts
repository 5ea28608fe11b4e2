import { appMode, type FolderCandidate } from '../bridge';
import { button, byId, showModal } from '../dom';
import { translate } from '../i18n';
import {
  chooseEntry, chooseSelected, closeChooser, goBack, pickAndOpen, selectChoice,
} from '../operations/folders';
import { chooserPathText } from '../paths';
import type { PageState } from '../store';

type ChoiceKind = 'folder' | 'file';

function dialog(): HTMLDialogElement {
  return byId<HTMLDialogElement>('folder-dialog');
}

function choiceButtons(): HTMLButtonElement[] {
  return Array.from(byId('folder-choices').querySelectorAll('button'));
}

/** The folder on show: where it is, and its subfolders, then its pages. */
export function renderChooserListing({ chooserListing: listing, chooserRoot, chooserTrail }: PageState): void {
  if (!listing) return;
  byId('folder-dialog-path').textContent = chooserPathText(chooserRoot, listing.folder);
  byId('folder-back').hidden = chooserTrail.length < 2;
  const entries = [
    ...listing.children.map((candidate) => choice(candidate, 'folder')),
    ...listing.files.map((candidate) => choice(candidate, 'file')),
  ];
  byId('folder-empty').hidden = entries.length > 0;
  byId('folder-choices').replaceChildren(...entries);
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
  element.addEventListener('focus', () => selectChoice(candidate.path));
  element.addEventListener('click', () => void chooseEntry(candidate.path));
  return element;
}

/** Every listing shown puts the focus on its first choice, once the dialog is open. */
export function renderChooserDialog({ chooserOpen }: PageState): void {
  showModal(dialog(), chooserOpen);
  if (chooserOpen) choiceButtons().at(0)?.focus();
}

export function renderChooserSelection({ chooserSelected, busy }: PageState): void {
  for (const element of choiceButtons()) {
    const selected = element.dataset.path === chooserSelected;
    element.classList.toggle('selected', selected);
    element.setAttribute('aria-pressed', String(selected));
  }
  button('folder-select').disabled = !appMode || busy || chooserSelected === null;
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
  button('folder-cancel').addEventListener('click', closeChooser);
  button('folder-select').addEventListener('click', chooseSelected);
  button('folder-back').addEventListener('click', () => void goBack());
  byId('folder-choices').addEventListener('keydown', moveFocus);
  // Escape closes the dialog without asking the page.
  dialog().addEventListener('close', closeChooser);
}
