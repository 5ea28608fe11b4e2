// The page's only way to the App. The desktop shell (and the test bridge) injects `window.tamso`
// before this script runs; without it the page is a static preview and calls nothing.

export interface NetworkURL {
  /** The adapter's name as the system gives it, " · ", the address. */
  name: string;
  /** "wifi", "ethernet", "virtual", or "" when the name is all there is to show. */
  kind: string;
  url: string;
  /** A QR code of `httpsUrl` when there is one, else of `url`. */
  qrCode: string;
  /** The same address over TLS while "HTTPS on the network" listens; else "". */
  httpsUrl: string;
  /** While TLS listens: the certificate page at this address over plain http, and its QR code; else "". */
  caUrl: string;
  caQrCode: string;
}

/** Another machine that opened the preview while the server listened. */
export interface ConnectedDevice {
  address: string;
  /** "Safari", "Chrome", ...; "" when its User-Agent does not tell. */
  browser: string;
  /** "iPhone", "Android", ...; "" likewise. */
  system: string;
  /** Unix time in milliseconds. */
  firstSeen: number;
  lastSeen: number;
  requests: number;
  /** Requests answered with a 4xx or 5xx status. */
  errors: number;
  lastErrorStatus: number;
  lastErrorPath: string;
}

/** One finding of "My phone can't connect". */
export interface PhoneCheck {
  /** Message key of the finding, with its placeholders' values. */
  key: string;
  values: Record<string, string>;
  status: 'ok' | 'warning' | 'unknown';
  /** Message key of the advice; "" when there is nothing to do. */
  fix: string;
  /** A command to run in a terminal; "" for none. */
  command: string;
}

export interface ServerState {
  revision: number;
  running: boolean;
  folder: string;
  folderName: string;
  port: number;
  localUrl: string;
  networks: NetworkURL[];
  warning: string;
  error: string;
  mode: string;
  logPath: string;
  diagnostics: string[];
  devices: ConnectedDevice[];
  /** The "HTTPS on the network" switch. */
  https: boolean;
  httpsPort: number;
  localHttpsUrl: string;
  /** SHA-256 fingerprint of the local CA that phones are offered while TLS listens; else "". */
  caFingerprint: string;
}

export interface URLMapping {
  url: string;
  target: string;
}

export interface ProjectOptions {
  mode: string;
  entryPath: string;
  phpHtml: boolean;
  mappings: URLMapping[] | null;
  singlePageApp: boolean;
  liveReload: boolean;
}

export interface FolderCandidate {
  name: string;
  path: string;
  entry: string;
}

export interface FolderInspection {
  folder: string;
  entry: string;
  children: FolderCandidate[];
  files: FolderCandidate[];
  savedEntry: string;
}

export interface LanguageSettings {
  preference: string;
  language: string;
}

export interface UpdateStatus {
  available: boolean;
  current: string;
  latest: string;
}

export interface TamsoEvents {
  'server:state': ServerState;
  'language:changed': LanguageSettings;
}

export interface TamsoBinding {
  /** Resolves with the operation's JSON result; rejects with an Error whose message is the error text. */
  call(operation: string, ...args: unknown[]): Promise<unknown>;
  on(event: keyof TamsoEvents, handler: (data: unknown) => void): void;
  /** One list of full paths per native drop of files or folders. */
  onFileDrop(handler: (paths: string[]) => void): void;
  /** Opens a web address in the user's default browser. */
  openURL(url: string): void;
  /** The App shows the page in a tab of the user's browser, not in a window of its own. */
  inBrowserTab?: boolean;
}

declare global {
  interface Window {
    tamso?: TamsoBinding;
  }
}

// Decided once: the shell injects the binding before any script of the page runs.
const binding: TamsoBinding | undefined = window.tamso;

export const appMode = binding !== undefined;
/** A tab outlives the App and closing it ends nothing; a window is the App. */
export const inBrowserTab = binding?.inBrowserTab === true;

/** An error text of the App: a catalog key, and a detail where the text had one after the key. */
export interface Message {
  key: string;
  detail?: string;
}

/** Reads "key" or "key: detail"; the key never holds a colon, the detail may. */
export function parseMessage(text: string): Message {
  const colon = text.indexOf(':');
  return colon < 0 ? { key: text } : { key: text.slice(0, colon), detail: text.slice(colon + 1).trim() };
}

function call<T>(operation: string, ...args: unknown[]): Promise<T> {
  if (!binding) return Promise.reject(new Error('error.nativeOnly'));
  return binding.call(operation, ...args) as Promise<T>;
}

export function onEvent<K extends keyof TamsoEvents>(event: K, handler: (data: TamsoEvents[K]) => void): void {
  binding?.on(event, (data) => handler(data as TamsoEvents[K]));
}

export function onFileDrop(handler: (paths: string[]) => void): void {
  binding?.onFileDrop(handler);
}

export function openURL(url: string): void {
  binding?.openURL(url);
}

export const getState = () => call<ServerState>('GetState');
export const toggleServer = () => call<ServerState>('ToggleServer');
export const refreshNetworks = () => call<ServerState>('RefreshNetworks');
export const openPreview = () => call<void>('OpenPreview');
export const copyURL = (url: string) => call<void>('CopyURL', url);
export const startConfigured = (folder: string, options: ProjectOptions) =>
  call<ServerState>('StartConfigured', folder, options);
export const getProjectOptions = () => call<ProjectOptions>('GetProjectOptions');
export const getLogs = () => call<string>('GetLogs');
export const chooseMappingTarget = (directory: boolean) => call<string>('ChooseMappingTarget', directory);
export const getLanguage = () => call<LanguageSettings>('GetLanguage');
export const setLanguage = (preference: string) => call<LanguageSettings>('SetLanguage', preference);
export const quitApp = () => call<void>('QuitApp');
export const inspectFolder = (path: string) => call<FolderInspection>('InspectFolder', path);
export const pickFolder = () => call<string>('PickFolder');
export const inspectProjectFolder = (root: string, folder: string) =>
  call<FolderInspection>('InspectProjectFolder', root, folder);
export const startEntry = (folder: string, entry: string) => call<ServerState>('StartEntry', folder, entry);
export const checkForUpdates = () => call<UpdateStatus>('CheckForUpdates');
export const openUpdatePage = () => call<void>('OpenUpdatePage');
export const setHttpsOnNetwork = (on: boolean) => call<ServerState>('SetHttpsOnNetwork', on);
export const removeLocalCa = () => call<ServerState>('RemoveLocalCa');
export const checkPhoneConnection = (url: string) => call<PhoneCheck[]>('CheckPhoneConnection', url);
