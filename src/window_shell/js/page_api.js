// The page API of the Velmora window shell: defines window.__SHELL__ in the page's own world.
//
//   __SHELL__.invoke(cmd, args)            -> Promise of the value; rejects with the error text
//   __SHELL__.event.listen(name, handler)  -> Promise of an unlisten function; handler({event, id, payload})
//   __SHELL__.event.once / unlisten / emit(name, payload) / emitTo(label, name, payload)
//   __SHELL__.window.getCurrent(), getAll(); __SHELL__.webview.getCurrent(), getAll()
//   __SHELL__.app.getName() ...; __SHELL__.path.join(...) ...
//
// Calls go straight to the shell under a secret of this document, which the shell's relay (in a
// world of its own, where no page script reaches) drew and told the shell; the shell serves a
// call only under a secret it was told, and only from that document's origin. The events the
// shell sends to this document come through the relay.
(function () {
  'use strict';
  if (window.__SHELL__) return;

  var PORT = '__velmoraShellPort';
  var ASK = '__velmoraShellPortWanted';
  var TAKEN = '__velmoraShellPortTaken';
  var EVENT = '__velmoraShellEvent';
  var metadata = window.__SHELL_METADATA__ || {};
  var label = typeof metadata.label === 'string' ? metadata.label : '';

  // Built-ins the page may replace after it loads, taken before any of its scripts run; calls
  // and events never go through what the page can change. uncurry(f)(self, a) is f.call(self, a).
  var bind = Function.prototype.bind;
  var uncurry = bind.bind(Function.prototype.call);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var create = Object.create;
  var rejected = bind.call(Promise.reject, Promise);
  var then = uncurry(Promise.prototype.then);
  var detailOf = uncurry(Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get);
  var addListener = uncurry(EventTarget.prototype.addEventListener);
  var removeListener = uncurry(EventTarget.prototype.removeEventListener);
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var later = bind.call(setTimeout, window);
  var place = location;
  var hrefOf = uncurry(Object.getOwnPropertyDescriptor(place, 'href').get);
  var messageHandlers = window.webkit && window.webkit.messageHandlers;
  var channel = messageHandlers && messageHandlers.velmoraShell;
  var post = channel && bind.call(channel.postMessage, channel);

  // The node through which the relay hands over the secret and the events for this document,
  // before any page script runs: only this script holds it. The relay may start before this
  // script or after it; one that comes second asks for the node.
  var port = document.createTextNode('');
  var secret = null;  // between the line breaks that surround it in a call
  function offer() {
    dispatch(window, new MouseEvent(PORT, { relatedTarget: port }));
  }
  addListener(window, ASK, offer);
  addListener(port, TAKEN, function (event) {
    if (secret !== null) return;
    var text = detailOf(event);
    if (typeof text === 'string') secret = '\n' + text + '\n';
    removeListener(window, ASK, offer);
  });
  offer();

  function parsedDetail(event) {
    var text = detailOf(event);
    if (typeof text !== 'string') return null;
    try {
      return parse(text);
    } catch (e) {
      return null;
    }
  }

  // A call is "<page address>\n<secret>\n<JSON>"; the shell's reply to it is {ok, value} or
  // {ok: false, error}. The promise of the post is the call's own, so the answer needs no
  // matching up; a refusal rejects with its text.
  function settle(body) {
    var answer = null;
    if (typeof body === 'string') {
      try {
        answer = parse(body);
      } catch (e) {}
    }
    if (answer && answer.ok === true) return answer.value;
    if (answer && typeof answer.error === 'string') throw answer.error;
    throw typeof body === 'string' ? 'invalid answer from the shell' : 'invalid answer';
  }

  function failed(e) {
    throw 'bridge: ' + String((e && e.message) || e);
  }

  function invoke(cmd, args) {
    if (secret === null || !post) return rejected('bridge: this page is not connected to the shell');
    var request;
    try {
      request = stringify({ cmd: cmd, args: args === undefined ? {} : args });
    } catch (e) {
      return rejected('invalid message: ' + String((e && e.message) || e));
    }
    try {
      return then(post(hrefOf(place) + secret + request), settle, failed);
    } catch (e) {
      return rejected('bridge: ' + String((e && e.message) || e));
    }
  }

  // ------------------------------------------------------------ events

  // A handler is kept only once the gate has admitted its listening. Events that the shell sends
  // to it before the admission reaches this page wait for it; a refusal drops them unseen.
  var handlers = create(null);
  var listening = create(null);
  var nextHandler = 1;

  function run(handler, event, id, payload) {
    try {
      handler({ event: event, id: id, payload: payload });
    } catch (e) {
      later(function () { throw e; });
    }
  }

  function unlisten(event, id) {
    delete handlers[id];
    if (listening[id]) listening[id].cancelled = true;
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return rejected('handler must be a function');
    var id = nextHandler++;
    var asked = { event: event, early: create(null), count: 0, cancelled: false };
    listening[id] = asked;
    return then(invoke('plugin:event|listen', { event: event, handler: id }),
      function () {
        delete listening[id];
        if (!asked.cancelled) {
          handlers[id] = { event: event, handler: handler };
          for (var i = 0; i < asked.count; i++) run(handler, event, id, asked.early[i]);
        }
        return function () { return unlisten(event, id); };
      },
      function (error) {
        delete listening[id];
        throw error;
      });
  }

  function once(event, handler) {
    var fired = false;
    var started = listen(event, function (e) {
      if (fired) return;
      fired = true;
      then(started, function (stop) { stop(); });
      handler(e);
    });
    return started;
  }

  // The relay passes on the events that the shell sent to this document's listeners.
  addListener(port, EVENT, function (e) {
    var delivery = parsedDetail(e);
    if (!delivery || typeof delivery.event !== 'string' || !delivery.ids) return;
    var event = delivery.event, ids = delivery.ids, payload = delivery.payload;
    for (var i = 0; i < ids.length; i++) {
      var id = ids[i];
      var entry = handlers[id];
      if (entry && entry.event === event) {
        run(entry.handler, event, id, payload);
        continue;
      }
      var asked = listening[id];
      if (asked && asked.event === event) asked.early[asked.count++] = payload;
    }
  });

  // A page that the engine restores from its back/forward cache comes back with its handlers,
  // but the shell dropped its listeners when the page was left, so that no event reached the
  // page shown meanwhile: the restored page listens again under the same ids. A page loaded
  // anew runs its scripts and listens by itself.
  var persistedOf = uncurry(Object.getOwnPropertyDescriptor(PageTransitionEvent.prototype, 'persisted').get);
  function listenAgain(event, id) {
    then(invoke('plugin:event|listen', { event: event, handler: id }), null, function () {});
  }
  addListener(window, 'pageshow', function (e) {
    if (!persistedOf(e)) return;
    var id;
    for (id in handlers) listenAgain(handlers[id].event, +id);
    for (id in listening) if (!listening[id].cancelled) listenAgain(listening[id].event, +id);
  });

  // ------------------------------------------------------------ windows and web views

  function call(cmd) {
    return function (args) { return invoke(cmd, args); };
  }

  // A handle's commands carry its window's label, so they act on the window it names.
  function windowHandle(windowLabel) {
    var w = 'plugin:window|';
    function named(cmd) {
      return function () { return invoke(w + cmd, { label: windowLabel }); };
    }
    return {
      label: windowLabel,
      title: named('title'),
      scaleFactor: named('scale_factor'),
      innerPosition: named('inner_position'),
      outerPosition: named('outer_position'),
      innerSize: named('inner_size'),
      outerSize: named('outer_size'),
      isFullscreen: named('is_fullscreen'),
      isMinimized: named('is_minimized'),
      isMaximized: named('is_maximized'),
      isFocused: named('is_focused'),
      isVisible: named('is_visible'),
      isDecorated: named('is_decorated'),
      isResizable: named('is_resizable'),
      theme: named('theme'),
      currentMonitor: named('current_monitor'),
      minimize: named('minimize'),
      toggleMaximize: named('internal_toggle_maximize'),
      startDragging: named('start_dragging'),
      show: named('show'),
      hide: named('hide'),
      setFocus: named('set_focus'),
      listen: listen,
      once: once,
      emit: function (event, payload) { return emit(event, payload); },
    };
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
  }

  var current = windowHandle(label);

  function directory(name) {
    return function () { return invoke('plugin:path|resolve_directory', { directory: name }); };
  }

  function pathsCall(cmd) {
    return function () {
      return invoke('plugin:path|' + cmd, { paths: Array.prototype.slice.call(arguments) });
    };
  }

  function pathCall(cmd) {
    return function (path) { return invoke('plugin:path|' + cmd, { path: path }); };
  }

  var shell = {
    invoke: invoke,
    event: {
      listen: listen,
      once: once,
      unlisten: unlisten,
      emit: emit,
      emitTo: emitTo,
    },
    window: {
      getCurrent: function () { return current; },
      getAll: function () {
        return invoke('plugin:window|get_all_windows').then(function (labels) {
          return labels.map(windowHandle);
        });
      },
      cursorPosition: call('plugin:window|cursor_position'),
      primaryMonitor: call('plugin:window|primary_monitor'),
      availableMonitors: call('plugin:window|available_monitors'),
      monitorFromPoint: function (x, y) { return invoke('plugin:window|monitor_from_point', { x: x, y: y }); },
    },
    webview: {
      getCurrent: function () {
        return {
          label: label,
          window: current,
          position: call('plugin:webview|webview_position'),
          size: call('plugin:webview|webview_size'),
        };
      },
      getAll: call('plugin:webview|get_all_webviews'),
    },
    app: {
      getName: call('plugin:app|name'),
      getVersion: call('plugin:app|version'),
      getIdentifier: call('plugin:app|identifier'),
      getBundleType: call('plugin:app|bundle_type'),
      getFrameworkVersion: call('plugin:app|framework_version'),
      supportsMultipleWindows: call('plugin:app|supports_multiple_windows'),
    },
    path: {
      join: pathsCall('join'),
      resolve: pathsCall('resolve'),
      normalize: pathCall('normalize'),
      dirname: pathCall('dirname'),
      extname: pathCall('extname'),
      isAbsolute: pathCall('is_absolute'),
      basename: function (path, ext) { return invoke('plugin:path|basename', { path: path, ext: ext }); },
      resolveDirectory: function (name, path) {
        return invoke('plugin:path|resolve_directory', { directory: name, path: path });
      },
      homeDir: directory('home'),
      appConfigDir: directory('appConfig'),
      resourceDir: directory('resource'),
      executableDir: directory('executable'),
      tempDir: directory('temp'),
      sep: '/',
      delimiter: ':',
    },
  };

  Object.defineProperty(window, '__SHELL__', { value: shell, enumerable: false, configurable: false, writable: false });
})();
