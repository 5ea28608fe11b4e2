// Runs before any script of the page: the page's only way to the App (docs/bridge.md).
// Everything the shell sends in arrives through __tamsoDeliver as JSON it has escaped itself.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.tamso;
  const listeners = new Map([['server:state', []], ['language:changed', []]]);
  const dropHandlers = [];
  const post = (message) => channel.postMessage(JSON.stringify(message));

  // A failing handler must not keep the others from hearing the news.
  const notifyAll = (handlers, data) => {
    for (const handler of handlers) {
      try {
        handler(data);
      } catch (error) {
        console.error(error);
      }
    }
  };

  const binding = {
    call(operation, ...args) {
      return post({ kind: 'call', operation: String(operation), args }).then(
        (reply) => JSON.parse(reply),
        (error) => {
          throw new Error(error instanceof Error ? error.message : String(error));
        },
      );
    },
    on(event, handler) {
      listeners.get(event)?.push(handler);
    },
    onFileDrop(handler) {
      dropHandlers.push(handler);
    },
    openURL(url) {
      post({ kind: 'openURL', url: String(url) }).catch((error) => console.error(error));
    },
  };

  Object.defineProperty(window, 'tamso', { value: Object.freeze(binding) });
  Object.defineProperty(window, '__tamsoDeliver', {
    value: (kind, name, data) => {
      if (kind === 'drop') notifyAll(dropHandlers, data);
      else notifyAll(listeners.get(name) ?? [], data);
    },
  });
})();
