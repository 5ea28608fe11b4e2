import type { NetworkURL, PhoneCheck } from '../bridge';
import { button, byId } from '../dom';
import { translate } from '../i18n';
import {
  checkPhone, copyLocalHttpsUrl, copyLocalUrl, copyPhoneUrl, pickNetwork, refreshAddresses, removeAuthority, shownPhoneUrl,
  switchHttps,
} from '../operations/server';
import type { PageState } from '../store';

// Windows names wired adapters in the display language it was installed with, so a user who
// picked another language would otherwise read a foreign word.
const ethernetName = /^(イーサネット|Ethernet|以太网|乙太網路|乙太網絡|以太網路|ईथरनेट)((?:\s+\d+)? · .+)$/isu;

// Adapter names such as "wlp2s0" say nothing to most users; the kind is put into words around them.
const adapterTexts: Record<string, string> = {
  wifi: 'network.wifiAdapter',
  ethernet: 'network.ethernetAdapter',
  virtual: 'network.virtualAdapter',
};

export function localizeNetworkName({ name, kind }: NetworkURL): string {
  // The address holds no " · ", so the last one ends the adapter's name.
  const separator = name.lastIndexOf(' · ');
  if (Object.hasOwn(adapterTexts, kind) && separator > 0) {
    return translate(adapterTexts[kind], { adapter: name.slice(0, separator) }) + name.slice(separator);
  }
  const match = ethernetName.exec(name);
  return match ? translate('network.ethernet') + match[2] : name;
}

function networkPicker(): HTMLSelectElement {
  return byId<HTMLSelectElement>('network');
}

/** The second QR code, of the certificate page at the chosen address, and the fingerprint to compare. */
function renderCaInstall(chosen: NetworkURL | undefined, fingerprint: string): void {
  const code = chosen?.caQrCode ?? '';
  const qr = byId<HTMLImageElement>('ca-qr');
  if (code) qr.src = code;
  else qr.removeAttribute('src');
  // Lines break only between the pairs, never inside one.
  byId('ca-fingerprint').replaceChildren(
    ...fingerprint.split(/(?<=:)/).flatMap((pairs) => [pairs, document.createElement('wbr')]),
  );
  byId('ca-install').hidden = !code;
}

/** The network picker, the phone address and its QR code. */
export function renderPhonePanel({ server, phoneUrl }: PageState): void {
  const networks = server?.networks ?? [];
  const picker = networkPicker();
  picker.replaceChildren(...networks.map((network) => new Option(localizeNetworkName(network), network.url)));
  const chosen = networks.find((network) => network.url === phoneUrl);
  if (chosen) picker.value = chosen.url;
  byId('phone-url').textContent = shownPhoneUrl(networks, phoneUrl);
  byId<HTMLInputElement>('https-network').checked = server?.https ?? false;
  byId('local-ca').hidden = !server?.https;
  renderCaInstall(chosen, server?.caFingerprint ?? '');
  const qr = byId<HTMLImageElement>('qr');
  if (chosen) qr.src = chosen.qrCode;
  else qr.removeAttribute('src');
  qr.hidden = !chosen;
  button('copy-phone').hidden = !chosen;
  byId('network-empty').hidden = Boolean(chosen);
  picker.hidden = networks.length < 2;
  byId('network-label').hidden = picker.hidden;
}

function checkRow({ key, values, status, fix, command }: PhoneCheck): HTMLLIElement {
  const row = document.createElement('li');
  row.className = `check-${status}`;
  const finding = document.createElement('p');
  finding.textContent = translate(key, values);
  row.append(finding);
  if (fix) {
    const advice = document.createElement('p');
    advice.className = 'check-fix';
    advice.textContent = translate(fix, values);
    row.append(advice);
  }
  if (command) {
    const line = document.createElement('code');
    line.textContent = command;
    row.append(line);
  }
  return row;
}

/** The findings of the last check, while the address they were made for is the one on show. */
export function renderPhoneChecks({ phoneChecks, phoneUrl }: PageState): void {
  const checks = phoneChecks?.url === phoneUrl ? phoneChecks.checks : [];
  byId('phone-check-list').replaceChildren(...checks.map(checkRow));
}

export function attachPhonePanel(): void {
  button('check-phone').addEventListener('click', () => void checkPhone());
  button('copy-local').addEventListener('click', () => void copyLocalUrl());
  button('copy-phone').addEventListener('click', () => void copyPhoneUrl());
  button('copy-local-https').addEventListener('click', () => void copyLocalHttpsUrl());
  const httpsSwitch = byId<HTMLInputElement>('https-network');
  httpsSwitch.addEventListener('change', () => void switchHttps(httpsSwitch.checked));
  button('remove-ca').addEventListener('click', () => void removeAuthority());
  button('refresh-network').addEventListener('click', () => void refreshAddresses());
  networkPicker().addEventListener('change', () => pickNetwork(networkPicker().value));
}
