import type { FolderInspection, LanguageSettings, PhoneCheck, ServerState, UpdateStatus, URLMapping } from './bridge';

/** All that the page shows and remembers, one page per window. */
export interface PageState {
  /** The App's latest state; null until the first one arrives. */
  server: ServerState | null;
  /** An operation is under way; the others are dropped meanwhile. */
  busy: boolean;
  /** The App quit while this page stays open (in a browser tab): nothing can be done any more. */
  ended: boolean;
  /** The App's message on show ("" for none), kept raw so that a new language can translate it. */
  error: string;
  /** A start under way: its folder and the whole seconds since the user asked for it. */
  starting: { folder: string; seconds: number } | null;
  /** The status line confirms a copy instead of the state's status. */
  copied: boolean;
  /** Null until the language load at start-up is over: till then the markup keeps its own texts. */
  language: LanguageSettings | null;
  /** What the language picker shows: the preference in effect, or one being applied. */
  languageChoice: string;
  /** A folder is dragged over the window. */
  dragging: boolean;
  /** The address the phone panel offers: the user's pick while the state still has it, else the first. */
  phoneUrl: string;
  /** The findings of the last connection check, for the phone address they were made for. */
  phoneChecks: { url: string; checks: PhoneCheck[] } | null;
  chooserOpen: boolean;
  /** The home page chooser's project root: every later step and start is relative to it. */
  chooserRoot: string;
  /** The folders walked down from the root, the one on show last. */
  chooserTrail: string[];
  /** What the folder on show offers; null before the chooser first shows one. */
  chooserListing: FolderInspection | null;
  /** The path of the choice that Select takes. */
  chooserSelected: string | null;
  /** The served page of the folder on screen: not editable here, but sent back on Apply. */
  entryPath: string;
  /** The URL mappings of the folder on screen, as edited in the panel. */
  mappings: URLMapping[];
  /** The mode the folder on screen was loaded or applied with: only "auto" makes the state's mode a detection. */
  appliedMode: string;
  /** The run time picked in the panel, which Apply sends. */
  runtimeMode: string;
  phpHtml: boolean;
  /** Pages without a file get the entry page (static sites only). */
  singlePageApp: boolean;
  /** Pages reload when a file of the folder changes. */
  liveReload: boolean;
  /** The back end's log as last fetched or handed over with an error. */
  logText: string;
  logsOpen: boolean;
  /** A newer version to announce, once the check has found one. */
  update: UpdateStatus | null;
  updateOpen: boolean;
}

export type Listener = (state: PageState, previous: PageState) => void;

export interface Store {
  readonly state: PageState;
  update(changes: Partial<PageState>): void;
  /** Calls `listener` after every change; the returned function ends that. */
  subscribe(listener: Listener): () => void;
  /** Settles once the state meets `condition`, at once when it already does. */
  until(condition: (state: PageState) => boolean): Promise<void>;
}

export function initialState(): PageState {
  return {
    server: null, busy: false, ended: false, error: '', starting: null, copied: false,
    language: null, languageChoice: 'auto', dragging: false, phoneUrl: '', phoneChecks: null,
    chooserOpen: false, chooserRoot: '', chooserTrail: [], chooserListing: null, chooserSelected: null,
    entryPath: '', mappings: [], appliedMode: 'auto', runtimeMode: 'auto', phpHtml: false, singlePageApp: false, liveReload: false,
    logText: '', logsOpen: false, update: null, updateOpen: false,
  };
}

export function createStore(initial: PageState): Store {
  let state = initial;
  let notified = initial;
  let notifying = false;
  const listeners = new Set<Listener>();

  function update(changes: Partial<PageState>): void {
    const keys = Object.keys(changes) as (keyof PageState)[];
    if (keys.every((key) => Object.is(state[key], changes[key]))) return;
    state = { ...state, ...changes };
    // A listener may change the state in turn (a render that moves the focus, say); that change
    // goes out once the listeners are through with this one, so each sees the changes in order.
    if (notifying) return;
    notifying = true;
    try {
      while (notified !== state) {
        const previous = notified;
        notified = state;
        for (const listener of listeners) listener(notified, previous);
      }
    } finally {
      notifying = false;
    }
  }

  function subscribe(listener: Listener): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  function until(condition: (state: PageState) => boolean): Promise<void> {
    return new Promise((resolve) => {
      if (condition(state)) return resolve();
      const stop = subscribe((next) => {
        if (!condition(next)) return;
        stop();
        resolve();
      });
    });
  }

  return {
    get state() {
      return state;
    },
    update,
    subscribe,
    until,
  };
}

export const store = createStore(initialState());
