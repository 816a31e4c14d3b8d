(function () {
  "use strict";
  if (window.__QUORVEL__) return;
  // Taken before any page script runs, so a page cannot swap them out.
  var channel = window.webkit.messageHandlers.quorvel;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var callbacks = new Map();
  var nextCallback = 1;

  function invoke(name, args) {
    var message;
    try {
      var head = '{"name":' + stringify(String(name));
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message = head + ',"bytes":true}';
      } else {
        var text = args === undefined ? "{}" : stringify(args);
        message = head + ',"payload":' + (text === undefined ? "null" : text) + "}";
      }
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(message).then(
      function (reply) {
        if (typeof reply !== "string") throw "invalid reply";
        if (reply.charAt(0) === "+") return parse(reply.slice(1));
        throw reply.slice(1);
      },
      function (error) {
        throw String(error && error.message ? error.message : error);
      }
    );
  }

  function callback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }

  // The page's release of a subscription: the entry would otherwise stay for the
  // page's life.
  function removeCallback(id) {
    callbacks.delete(id);
  }

  function run(id, value) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(value);
  }

  // Native side: one call per event, with [eventId, callbackId] pairs of the
  // page's listeners for it.
  function emit(event, listeners, payload) {
    for (var i = 0; i < listeners.length; i++) {
      try {
        run(listeners[i][1], { event: event, id: listeners[i][0], payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__QUORVEL__", {
    value: Object.freeze({ invoke: invoke, callback: callback, removeCallback: removeCallback, _emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
