import type { ConnectedDevice } from '../bridge';
import { byId } from '../dom';
import { getCurrentLanguage, translate } from '../i18n';
import type { PageState } from '../store';

function deviceName({ browser, system }: ConnectedDevice): string {
  if (browser && system) return translate('devices.browserOn', { browser, system });
  return browser || system || translate('devices.unknown');
}

function timeOfDay(milliseconds: number): string {
  return new Intl.DateTimeFormat(getCurrentLanguage(), { timeStyle: 'medium' }).format(milliseconds);
}

function deviceRow(device: ConnectedDevice): HTMLLIElement {
  const row = document.createElement('li');
  const name = document.createElement('p');
  name.className = 'device-name';
  name.textContent = `${deviceName(device)} · ${device.address}`;
  const activity = document.createElement('p');
  activity.className = 'device-activity';
  activity.textContent = translate('devices.activity', {
    requests: device.requests, first: timeOfDay(device.firstSeen), last: timeOfDay(device.lastSeen),
  });
  row.append(name, activity);
  // A phone that gets 404s or 502s shows it at once: the page opened, but something it needs did not.
  if (device.errors > 0) {
    const failing = document.createElement('p');
    failing.className = 'device-failing';
    failing.textContent = translate('devices.failing', {
      errors: device.errors, status: device.lastErrorStatus, path: device.lastErrorPath,
    });
    row.append(failing);
  }
  return row;
}

/** The devices other than this PC that opened the preview, most recently seen first. */
export function renderDevices({ server }: PageState): void {
  const devices = server?.devices ?? [];
  byId('device-list').replaceChildren(...devices.map(deviceRow));
  byId('devices-empty').hidden = devices.length > 0;
}
