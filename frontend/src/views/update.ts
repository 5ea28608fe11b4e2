import { button, byId, showModal } from '../dom';
import { closeUpdateNotice, openUpdate } from '../operations/update';
import type { PageState } from '../store';

function dialog(): HTMLDialogElement {
  return byId<HTMLDialogElement>('update-dialog');
}

export function renderUpdate({ update }: PageState): void {
  if (update) byId('update-versions').textContent = `${update.current} → ${update.latest}`;
}

export function renderUpdateDialog({ updateOpen }: PageState): void {
  showModal(dialog(), updateOpen);
}

export function attachUpdateNotice(): void {
  button('update-later').addEventListener('click', closeUpdateNotice);
  button('update-open').addEventListener('click', openUpdate);
  dialog().addEventListener('close', closeUpdateNotice);
}
