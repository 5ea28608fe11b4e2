// Put into every HTML page of a project with live reload on. Listens on the page's own origin,
// so it works wherever the page was opened: this PC, a phone over the LAN, through the proxy.
(() => {
  if (window.__tamsoLiveReload) return;
  window.__tamsoLiveReload = true;

  // A page that changes a watched file as it loads (a log, a cache) would reload for ever. Such a
  // reload comes right after the page began to listen, where a person's saves come later. But
  // so do the reloads of a quick run of saves, each told to the page that the one before loaded.
  // So past this many quick reloads in a row the tab waits until the changes stop and reloads
  // once more, showing the last version; a change right after that one is the page's own, and
  // the tab stops reloading.
  const quickReloads = 5;
  const quickAfter = 500;
  const quietBeforeLast = 1500;
  const reloadsKey = 'tamso-live-quick-reloads';
  let openedAt = 0;

  function storedCount() {
    try {
      return Number(sessionStorage.getItem(reloadsKey)) || 0;
    } catch {
      return 0;
    }
  }

  function store(count) {
    try {
      sessionStorage.setItem(reloadsKey, String(count));
    } catch {
      // Without storage (a sandboxed frame) there is no budget; the reload still happens.
    }
  }

  // A page that answered a form (a POST) is fetched again as a page (a GET): reloading it would
  // send the form again.
  const afterPost = document.currentScript?.hasAttribute('data-after-post') ?? false;
  // The id of the last change before this page was served: the server tells a stream what came
  // after it, and a listening page tells the others, so a save made while a page was still
  // loading is not missed.
  let since = document.currentScript?.dataset.since ?? '';
  let source = null;
  let paused = false;

  let lastReload = null;
  function reload() {
    clearTimeout(lastReload);
    const quick = performance.now() - openedAt < quickAfter;
    const count = quick ? storedCount() + 1 : 0;
    if (count > quickReloads) {
      paused = true;
      resign();
      console.warn('Live reload paused: this page was reloaded ' + count + ' times just as it began to listen. '
        + 'It may change a watched file each time it loads. Reload it by hand to resume.');
      store(0);
      return;
    }
    const go = () => {
      store(count);
      if (afterPost) location.replace(location.href);
      else location.reload();
    };
    if (count === quickReloads) lastReload = setTimeout(go, quietBeforeLast);
    else go();
  }

  // Swaps each changed style sheet for a fresh copy, removing the old one only once the new one
  // has loaded, so the page never shows unstyled. When none of the page's links names a changed
  // file (an @import, a preprocessor's output under another name), every sheet is refreshed.
  // The server names files as they are called on disk; a link's path is percent-encoded.
  function filePath(url) {
    try {
      return decodeURIComponent(url.pathname);
    } catch {
      return url.pathname;
    }
  }

  function swapStyles(paths) {
    const links = [...document.querySelectorAll('link[rel~="stylesheet"][href]')]
      .filter((link) => new URL(link.href, location.href).origin === location.origin);
    const named = links.filter((link) => paths.includes(filePath(new URL(link.href, location.href))));
    for (const link of named.length > 0 ? named : links) {
      const url = new URL(link.href, location.href);
      url.searchParams.set('tamso-reload', String(Date.now()));
      const fresh = link.cloneNode();
      fresh.href = url.href;
      // A server that takes the query for part of the name has no such file, or answers it with
      // a page of its own: the page is reloaded instead, so the change still shows (as it does
      // for a sheet saved empty).
      const failed = () => {
        fresh.remove();
        reload();
      };
      fresh.addEventListener('load', () => {
        // A page answered for the sheet loads as a sheet without rules.
        if (fresh.sheet?.cssRules.length) link.remove();
        else failed();
      }, { once: true });
      fresh.addEventListener('error', failed, { once: true });
      link.after(fresh);
    }
  }

  // An id is "<server run>-<number>". Within a run, only a higher number is news; a server that
  // started again counts anew, so any id of another run is.
  function news(id, known) {
    const [run, number] = id.split('-');
    const [knownRun, knownNumber] = known.split('-');
    return run !== knownRun || Number(number) > Number(knownNumber);
  }

  // Every open page of the site would hold a stream of its own, and a browser allows about six
  // connections to one site: tabs past that would never load. So the pages of a browser elect
  // one of them to listen and pass its events on to the others (and to frames) over a
  // BroadcastChannel; a page that goes away hands the role on, and one that stops sounding
  // (frozen, crashed) is replaced. Events carry an id, so one that arrives twice while two
  // pages listen at once is acted on once.
  const recent = [];
  function handle(type, data, id) {
    if (id) {
      if (!news(id, since)) return;
      since = id;
      recent.push({ type, data, id });
      if (recent.length > 16) recent.shift();
    }
    if (type === 'reload') reload();
    else if (type === 'css') swapStyles(data);
  }

  let delay = 500;
  function listen() {
    if (paused || source) return;
    source = new EventSource('/.tamso/live-reload?since=' + encodeURIComponent(since));
    source.addEventListener('open', () => {
      delay = 500;
      openedAt = performance.now();
    });
    const pass = (type) => (event) => {
      const data = type === 'css' ? JSON.parse(event.data) : null;
      channel?.postMessage({ kind: 'event', type, data, id: event.lastEventId });
      handle(type, data, event.lastEventId);
    };
    source.addEventListener('reload', pass('reload'));
    source.addEventListener('css', pass('css'));
    // The browser would retry at once and for ever; a server that went away is asked again
    // later and later instead, and a reconnection never reloads by itself.
    source.addEventListener('error', () => {
      stopListening();
      retry = setTimeout(() => {
        retry = null;
        if (leader) listen();
      }, delay);
      delay = Math.min(delay * 2, 30000);
    });
  }
  let retry = null;
  function stopListening() {
    source?.close();
    source = null;
    clearTimeout(retry);
    retry = null;
  }

  const channel = 'BroadcastChannel' in window ? new BroadcastChannel('tamso-live-reload') : null;
  const self = Math.random().toString(36).slice(2);
  let leader = false;
  // When a leader last sounded; never, at first, so a page alone takes the role at once.
  let heardLeader = -Infinity;
  const heartbeat = 1000;
  function lead() {
    if (leader || paused) return;
    leader = true;
    channel?.postMessage({ kind: 'leader', from: self });
    listen();
  }
  function stepDown() {
    leader = false;
    stopListening();
  }
  // Hands the role on at once, instead of after the others' wait for a silent leader.
  function resign() {
    if (leader) channel?.postMessage({ kind: 'resign' });
    stepDown();
  }
  if (!channel) {
    lead();
  } else {
    channel.addEventListener('message', ({ data: message }) => {
      if (message.kind === 'event') handle(message.type, message.data, message.id);
      else if (message.kind === 'who' && leader) {
        channel.postMessage({ kind: 'leader', from: self });
        const missed = recent.filter((event) => news(event.id, message.since ?? ''));
        if (missed.length > 0) channel.postMessage({ kind: 'missed', to: message.from, events: missed });
      } else if (message.kind === 'missed' && message.to === self) {
        for (const event of message.events) handle(event.type, event.data, event.id);
      } else if (message.kind === 'leader') {
        heardLeader = performance.now();
        // Two leaders after a race: the one with the smaller name stays.
        if (leader && message.from < self) stepDown();
      } else if (message.kind === 'resign' && !leader) {
        heardLeader = -Infinity;
        setTimeout(claim, Math.random() * 100);
      }
    });
    // Waits for an answer from a leader; takes the role when none sounds.
    const claim = () => {
      if (!leader && performance.now() - heardLeader > 2.5 * heartbeat) lead();
    };
    channel.postMessage({ kind: 'who', from: self, since });
    setTimeout(claim, 200 + Math.random() * 100);
    setInterval(() => {
      if (leader) channel.postMessage({ kind: 'leader', from: self });
      else claim();
    }, heartbeat);
    window.addEventListener('pagehide', resign);
  }
})();
