// Put into every HTML page of a project with live reload on. Listens on the page's own origin,
// so it works wherever the page was opened: this PC, a phone over the LAN, through the proxy.
(() => {
  if (window.__tamsoLiveReload) return;
  window.__tamsoLiveReload = true;

  // A page that changes a watched file each time it loads (a log, a cache) would otherwise
  // reload for ever: past this many reloads in the window, the tab stops reloading.
  const reloadBudget = 5;
  const budgetWindow = 10000;
  const reloadsKey = 'tamso-live-reloads';

  function recentReloads() {
    try {
      const times = JSON.parse(sessionStorage.getItem(reloadsKey) || '[]');
      return Array.isArray(times) ? times.filter((time) => Date.now() - time < budgetWindow) : [];
    } catch {
      return [];
    }
  }

  let source = null;
  let paused = false;

  function reload() {
    const times = recentReloads();
    if (times.length >= reloadBudget) {
      paused = true;
      source?.close();
      console.warn('Live reload paused: this page reloaded ' + times.length + ' times in 10 seconds. '
        + 'It may change a watched file each time it loads. Reload it by hand to resume.');
      return;
    }
    try {
      sessionStorage.setItem(reloadsKey, JSON.stringify([...times, Date.now()]));
    } catch {
      // Without storage (a sandboxed frame) the budget cannot be kept; the reload still happens.
    }
    location.reload();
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
      fresh.addEventListener('load', () => link.remove(), { once: true });
      fresh.addEventListener('error', () => fresh.remove(), { once: true });
      link.after(fresh);
    }
  }

  let delay = 500;
  function connect() {
    if (paused) return;
    source = new EventSource('/.tamso/live-reload');
    source.addEventListener('open', () => {
      delay = 500;
    });
    source.addEventListener('reload', reload);
    source.addEventListener('css', (event) => swapStyles(JSON.parse(event.data)));
    // The browser would retry at once and for ever; a server that went away is asked again
    // later and later instead, and a reconnection never reloads by itself.
    source.addEventListener('error', () => {
      source.close();
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, 30000);
    });
  }
  connect();
})();
