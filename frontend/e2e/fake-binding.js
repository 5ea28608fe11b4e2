// Stands in for the binding that the desktop shell injects. Runs in the page before its script,
// so it must not use anything from the test's own module scope.
export function installFakeBinding(results) {
  const handlers = {};
  let dropHandler = () => {};
  const fake = { calls: [], opened: [] };
  fake.drop = (paths) => dropHandler(paths);
  fake.emit = (event, data) => handlers[event]?.(data);
  window.__tamsoFake = fake;
  window.tamso = {
    call(operation, ...args) {
      fake.calls.push([operation, ...args]);
      // A result keyed by "by" answers by the operation's last argument, e.g. a folder path.
      const canned = results[operation];
      const result = canned?.by ? canned.by[args.at(-1)] : canned;
      if (result?.error) return Promise.reject(new Error(result.error));
      return Promise.resolve(structuredClone(result ?? null));
    },
    on(event, handler) {
      handlers[event] = handler;
    },
    onFileDrop(handler) {
      dropHandler = handler;
    },
    openURL(url) {
      fake.opened.push(url);
    },
  };
}
