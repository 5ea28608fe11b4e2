import { checkForUpdates, openUpdatePage, type UpdateStatus } from '../bridge';
import { store } from '../store';

/** Once per page load; a failed check is no news for the user. */
export async function checkForUpdate(): Promise<void> {
  let update: UpdateStatus;
  try {
    update = await checkForUpdates();
  } catch {
    return;
  }
  if (!update.available) return;
  store.update({ update });
  // Never stack a second modal over the home page chooser.
  await store.until((state) => !state.chooserOpen);
  store.update({ updateOpen: true });
}

export function closeUpdateNotice(): void {
  store.update({ updateOpen: false });
}

export function openUpdate(): void {
  openUpdatePage().catch(() => undefined);
  closeUpdateNotice();
}
