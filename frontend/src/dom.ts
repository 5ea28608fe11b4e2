export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const element = document.getElementById(id);
  if (!element) throw new Error(`missing element #${id}`);
  return element as T;
}

export function button(id: string): HTMLButtonElement {
  return byId<HTMLButtonElement>(id);
}

export function allButtons(): HTMLButtonElement[] {
  return Array.from(document.querySelectorAll('button'));
}

/** Opens or closes a modal dialog to match `open`. */
export function showModal(dialog: HTMLDialogElement, open: boolean): void {
  if (open && !dialog.open) dialog.showModal();
  else if (!open && dialog.open) dialog.close();
}
