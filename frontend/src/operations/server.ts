import {
  checkPhoneConnection, copyURL, getState, inBrowserTab, openPreview, quitApp, refreshNetworks, removeLocalCa, setHttpsOnNetwork,
  toggleServer,
  type NetworkURL,
  type ServerState,
} from '../bridge';
import { store } from '../store';
import { errorChanges, runOperation } from './run';

const pollInterval = 3000;
const copiedDuration = 1800;

let copiedTimer: ReturnType<typeof setTimeout> | undefined;

/** The phone address to offer: the one on show while the networks still have it, else the first. */
function phoneUrlAmong(networks: NetworkURL[], current: string): string {
  return (networks.find((network) => network.url === current) ?? networks.at(0))?.url ?? '';
}

/**
 * States arrive as operation results, events and poll answers in any order; the revision tells
 * which is newer. An equal revision is taken again, as a language change and the end of a copy's
 * confirmation do: the state's status returns, and so does its error.
 */
export function acceptState(state: ServerState): void {
  const current = store.state.server;
  if (current !== null && state.revision < current.revision) return;
  store.update({
    server: state,
    copied: false,
    phoneUrl: phoneUrlAmong(state.networks ?? [], store.state.phoneUrl),
    ...(state.error ? errorChanges(state.error) : {}),
  });
}

/**
 * Shows `folder` as starting, counting the seconds from now, until `work` settles: starting a
 * back end can take many seconds, and the state changes only at the end.
 */
export async function whileStarting(folder: string, work: () => Promise<void>): Promise<void> {
  const since = Date.now();
  const tick = () => store.update({ starting: { folder, seconds: Math.floor((Date.now() - since) / 1000) } });
  tick();
  const ticker = setInterval(tick, 1000);
  try {
    await work();
  } finally {
    clearInterval(ticker);
    store.update({ starting: null });
  }
}

/** The App announces only the changes it makes itself; a back end that ended is found by polling. */
export function startPoll(): void {
  setInterval(() => {
    if (document.visibilityState === 'visible') void poll();
  }, pollInterval);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') void poll();
  });
}

async function poll(): Promise<void> {
  if (store.state.busy || store.state.ended) return;
  try {
    const state = await getState();
    if (state.revision !== store.state.server?.revision) acceptState(state);
  } catch {
    // A failed poll is not the user's concern; the next one tries again.
  }
}

export function toggleRunning(): Promise<void> {
  return runOperation(async () => {
    const toggled = async () => acceptState(await toggleServer());
    const state = store.state.server;
    // Stopping is quick; a start may keep a back end busy for seconds.
    return state?.folder && !state.running ? whileStarting(state.folder, toggled) : toggled();
  });
}

export const openInBrowser = () => runOperation(() => openPreview());
/** A browser tab outlives the App: once it has quit, the tab says so and offers nothing more. */
export const quit = () =>
  runOperation(async () => {
    await quitApp();
    if (inBrowserTab) store.update({ ended: true });
  });
export const refreshAddresses = () => runOperation(async () => acceptState(await refreshNetworks()));
export const copyLocalUrl = () => copy(store.state.server?.localUrl ?? '');
export const copyLocalHttpsUrl = () => copy(store.state.server?.localHttpsUrl ?? '');
export const copyPhoneUrl = () => copy(shownPhoneUrl(store.state.server?.networks ?? [], store.state.phoneUrl));
export const switchHttps = (on: boolean) => runOperation(async () => acceptState(await setHttpsOnNetwork(on)));
export const removeAuthority = () => runOperation(async () => acceptState(await removeLocalCa()));

/** Runs the App's checks of the way from a phone to the address on show. */
export const checkPhone = () => runOperation(async () => {
  const url = store.state.phoneUrl;
  store.update({ phoneChecks: { url, checks: await checkPhoneConnection(url) } });
});

/** What the phone is offered for the picked network: its https twin while TLS listens, as only that gives a phone the secure features. */
export function shownPhoneUrl(networks: NetworkURL[], phoneUrl: string): string {
  return networks.find((network) => network.url === phoneUrl)?.httpsUrl || phoneUrl;
}

export function pickNetwork(url: string): void {
  store.update({ phoneUrl: url });
}

function copy(url: string): Promise<void> {
  return runOperation(async () => {
    await copyURL(url);
    store.update({ copied: true });
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      const { server } = store.state;
      if (server) acceptState(server);
    }, copiedDuration);
  });
}
