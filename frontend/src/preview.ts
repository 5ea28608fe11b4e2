import { copyURL, refreshNetworks, type NetworkURL } from './bridge';
import { button, byId } from './dom';
import { translate } from './i18n';
import { runOperation } from './operation';
import { renderState } from './state';
import { store } from './store';

const copiedDuration = 1800;

// Windows names wired adapters in the display language it was installed with, so a user who
// picked another language would otherwise read a foreign word.
const ethernetName = /^(イーサネット|Ethernet|以太网|乙太網路|乙太網絡|以太網路|ईथरनेट)((?:\s+\d+)? · .+)$/isu;

// Adapter names such as "wlp2s0" say nothing to most users; the kind is put into words around them.
const adapterTexts: Record<string, string> = {
  wifi: 'network.wifiAdapter',
  ethernet: 'network.ethernetAdapter',
  virtual: 'network.virtualAdapter',
};

let copiedTimer: ReturnType<typeof setTimeout> | undefined;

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

/** Rebuilds the picker; the chosen address survives as long as the new state still has it. */
export function renderNetworks(networks: NetworkURL[]): void {
  networkPicker().replaceChildren(...networks.map((network) =>
    new Option(localizeNetworkName(network), network.url)));
  renderPhonePanel();
}

export function renderPhonePanel(): void {
  const networks = store.state.server?.networks ?? [];
  const chosen = networks.find((network) => network.url === store.state.phoneUrl) ?? networks.at(0);
  store.update({ phoneUrl: chosen?.url ?? '' });
  const picker = networkPicker();
  if (chosen) picker.value = chosen.url;
  byId('phone-url').textContent = store.state.phoneUrl;
  const qr = byId<HTMLImageElement>('qr');
  if (chosen) qr.src = chosen.qrCode;
  else qr.removeAttribute('src');
  qr.hidden = !chosen;
  button('copy-phone').hidden = !chosen;
  byId('network-empty').hidden = Boolean(chosen);
  picker.hidden = networks.length < 2;
  byId('network-label').hidden = picker.hidden;
}

function copy(url: string): void {
  void runOperation(async () => {
    await copyURL(url);
    showCopied();
  });
}

function showCopied(): void {
  byId('status').textContent = translate('copied');
  clearTimeout(copiedTimer);
  copiedTimer = setTimeout(() => {
    const { server } = store.state;
    if (server) renderState(server);
  }, copiedDuration);
}

export function attachPreviewPanel(): void {
  button('copy-local').addEventListener('click', () => copy(store.state.server?.localUrl ?? ''));
  button('copy-phone').addEventListener('click', () => copy(store.state.phoneUrl));
  button('refresh-network').addEventListener('click', () => {
    void runOperation(async () => renderState(await refreshNetworks()));
  });
  networkPicker().addEventListener('change', () => {
    store.update({ phoneUrl: networkPicker().value });
    renderPhonePanel();
  });
}
