import { checkForUpdates, openUpdatePage, type UpdateStatus } from './bridge';
import { button, byId } from './dom';
import { whenChooserClosed } from './chooser';

function dialog(): HTMLDialogElement {
  return byId<HTMLDialogElement>('update-dialog');
}

/** Once per page load; a failed check is no news for the user. */
export async function checkForUpdate(): Promise<void> {
  let status: UpdateStatus;
  try {
    status = await checkForUpdates();
  } catch {
    return;
  }
  if (!status.available) return;
  byId('update-versions').textContent = `${status.current} → ${status.latest}`;
  // Never stack a second modal over the home page chooser.
  await whenChooserClosed();
  if (!dialog().open) dialog().showModal();
}

export function attachUpdateNotice(): void {
  button('update-later').addEventListener('click', () => dialog().close());
  button('update-open').addEventListener('click', () => {
    openUpdatePage().catch(() => undefined);
    dialog().close();
  });
}
