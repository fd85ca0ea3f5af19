/*
 * Holds the page-side script as one raw string. The script defines the bridge once per page and
 * returns early when it already exists. Calls wait in a map keyed by increasing ids until __reply
 * settles them; an unknown or already answered id is ignored. A missing channel or a failing post
 * rejects the call at once with code ERR_INTERNAL and drops it from the map. An ArrayBuffer or
 * typed array goes out as a plain array of byte numbers, only the range its view covers.
 */
#include "platform/linux/desktop/bridge_script.hpp"

namespace ombri::platform::desktop {

// Each listen adds a fresh entry, so one handler listened twice runs twice and each unlisten
// removes only its own entry. emit walks a copy of the set, so an unlisten during delivery leaves
// the loop intact. A handler's error is rethrown from a timer, so the remaining handlers still
// run.
const std::string_view k_bridge_script = R"JS((function () {
  'use strict';
  if (window.__OMBRI__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ombri;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function post(message) {
    channel.postMessage(JSON.stringify(message));
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = nextId++;
      let message;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = { id: id, cmd: String(cmd), bytes: Array.from(view) };
      } else {
        message = { id: id, cmd: String(cmd), args: args === undefined ? {} : args };
      }
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        if (!channel) throw new Error('the command bridge is not available');
        post(message);
      } catch (e) {
        pending.delete(id);
        reject({ code: 'ERR_INTERNAL', message: String(e && e.message ? e.message : e) });
      }
    });
  }

  function listen(name, handler) {
    const key = String(name);
    let set = listeners.get(key);
    if (!set) { set = new Set(); listeners.set(key, set); }
    const entry = { handler: handler };
    set.add(entry);
    return function unlisten() {
      const current = listeners.get(key);
      if (current) {
        current.delete(entry);
        if (current.size === 0) listeners.delete(key);
      }
    };
  }

  function reply(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }

  function emit(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry.handler(payload); } catch (e) { setTimeout(function () { throw e; }); }
    }
  }

  const bridge = {};
  Object.defineProperty(bridge, 'invoke', { value: invoke, enumerable: true });
  Object.defineProperty(bridge, 'listen', { value: listen, enumerable: true });
  Object.defineProperty(bridge, '__reply', { value: reply });
  Object.defineProperty(bridge, '__emit', { value: emit });
  Object.freeze(bridge);
  Object.defineProperty(window, '__OMBRI__', { value: bridge, enumerable: false, configurable: false, writable: false });
})();
)JS";

}  // namespace ombri::platform::desktop
