import { describe, expect, it } from 'vitest';
import { createStore, initialState } from './store';

describe('store', () => {
  it('tells every listener each change in order, also one made by a listener, and none for no change', () => {
    const store = createStore(initialState());
    const seen: [boolean, boolean][] = [];
    store.subscribe((state) => {
      if (state.busy) store.update({ busy: false });
    });
    store.subscribe((state, previous) => seen.push([previous.busy, state.busy]));
    store.update({ busy: true });
    store.update({ busy: false, error: '' });
    expect(seen).toEqual([[false, true], [true, false]]);
  });

  it('settles `until` at once or with the first change that meets it', async () => {
    const store = createStore(initialState());
    await store.until((state) => !state.busy);
    let settled = false;
    void store.until((state) => state.error !== '').then(() => { settled = true; });
    store.update({ busy: true });
    await Promise.resolve();
    expect(settled).toBe(false);
    store.update({ error: 'error.ports' });
    await Promise.resolve();
    expect(settled).toBe(true);
  });
});
