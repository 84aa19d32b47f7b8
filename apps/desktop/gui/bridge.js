// The page's way to the native side, injected before any script of the page
// runs:
//
//   window.__sidewell = {
//     v: 1,
//     core:  { invoke(name, args) -> Promise<answer> },  // rejects with an error text
//     event: { listen(name, handler) -> Promise<unlisten> },
//   }
//
// invoke posts JSON.stringify({v: 1, cmd, args}) to the reply handler
// "sidewell", which answers JSON text or rejects with an error text.
// Events come from the native side through __sidewellDeliver(name,
// payload), called with its arguments as values, never pasted into script;
// each handler receives {event, payload}.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.sidewell;
  if (!native || window.__sidewell) return;
  const post = native.postMessage.bind(native);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();

  const text = (error) => {
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  };

  const invoke = (name, args) => {
    let message;
    try {
      message = stringify({ v: 1, cmd: String(name), args: args === undefined || args === null ? {} : args });
    } catch (error) {
      return Promise.reject(text(error));
    }
    return post(message).then(
      (answer) => parse(answer),
      (error) => Promise.reject(text(error)),
    );
  };

  const listen = (name, handler) => {
    const key = String(name);
    if (typeof handler !== 'function') return Promise.reject('a listener must be a function');
    let set = listeners.get(key);
    if (!set) listeners.set(key, (set = new Set()));
    const entry = (event) => handler(event);
    set.add(entry);
    return Promise.resolve(() => {
      set.delete(entry);
    });
  };

  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return 0;
    for (const entry of Array.from(set)) {
      try {
        entry({ event: name, payload });
      } catch (error) {
        console.error('sidewell: a listener of ' + name + ' failed: ' + text(error));
      }
    }
    return set.size;
  };

  const fixed = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(
    window,
    '__sidewell',
    fixed(Object.freeze({ v: 1, core: Object.freeze({ invoke }), event: Object.freeze({ listen }) })),
  );
  Object.defineProperty(window, '__sidewellDeliver', fixed(deliver));
})();
