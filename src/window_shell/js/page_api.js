// The page API of the Velmora window shell: defines window.__SHELL__ in the page's own world.
//
//   __SHELL__.invoke(cmd, args)            -> Promise of the value; rejects with the error text
//   __SHELL__.event.listen(name, handler)  -> Promise of an unlisten function; handler({event, id, payload})
//   __SHELL__.event.once / unlisten / emit(name, payload) / emitTo(label, name, payload)
//   __SHELL__.window.getCurrent(), getAll(); __SHELL__.webview.getCurrent(), getAll()
//   __SHELL__.app.getName() ...; __SHELL__.path.join(...) ...
//
// Calls travel as events on the top window to the shell's relay, which runs in a world of its
// own, adds the page address and forwards them; its answers come back the same way.
(function () {
  'use strict';
  if (window.__SHELL__) return;

  var REQUEST = '__velmoraShellRequest';
  var ANSWER = '__velmoraShellAnswer';
  var metadata = window.__SHELL_METADATA__ || {};
  var label = typeof metadata.label === 'string' ? metadata.label : '';
  var pending = new Map();
  var nextCall = 1;

  window.addEventListener(ANSWER, function (event) {
    if (typeof event.detail !== 'string') return;
    var answer;
    try {
      answer = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    var call = answer && pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    var outcome = answer.answer;
    if (outcome && outcome.ok === true) call.resolve(outcome.value);
    else call.reject(outcome && typeof outcome.error === 'string' ? outcome.error : 'invalid answer from the shell');
  });

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var text;
      try {
        text = JSON.stringify({ id: id, cmd: cmd, args: args === undefined ? {} : args });
      } catch (e) {
        reject('invalid message: ' + String((e && e.message) || e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      window.dispatchEvent(new CustomEvent(REQUEST, { detail: text }));
    });
  }

  // ------------------------------------------------------------ events

  var handlers = new Map();
  var nextHandler = 1;

  function unlisten(event, id) {
    handlers.delete(id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    var id = nextHandler++;
    handlers.set(id, { event: event, handler: handler });
    return invoke('plugin:event|listen', { event: event, handler: id }).then(
      function () {
        return function () { return unlisten(event, id); };
      },
      function (error) {
        handlers.delete(id);
        throw error;
      });
  }

  function once(event, handler) {
    var fired = false;
    var started = listen(event, function (e) {
      if (fired) return;
      fired = true;
      started.then(function (stop) { stop(); });
      handler(e);
    });
    return started;
  }

  // The shell calls this with the ids of the listeners that the gate admitted.
  function deliver(event, ids, payload) {
    ids.forEach(function (id) {
      var entry = handlers.get(id);
      if (!entry || entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  // ------------------------------------------------------------ windows and web views

  function call(cmd) {
    return function (args) { return invoke(cmd, args); };
  }

  function windowHandle(windowLabel) {
    var w = 'plugin:window|';
    return {
      label: windowLabel,
      title: call(w + 'title'),
      scaleFactor: call(w + 'scale_factor'),
      innerPosition: call(w + 'inner_position'),
      outerPosition: call(w + 'outer_position'),
      innerSize: call(w + 'inner_size'),
      outerSize: call(w + 'outer_size'),
      isFullscreen: call(w + 'is_fullscreen'),
      isMinimized: call(w + 'is_minimized'),
      isMaximized: call(w + 'is_maximized'),
      isFocused: call(w + 'is_focused'),
      isVisible: call(w + 'is_visible'),
      isDecorated: call(w + 'is_decorated'),
      isResizable: call(w + 'is_resizable'),
      theme: call(w + 'theme'),
      currentMonitor: call(w + 'current_monitor'),
      minimize: call(w + 'minimize'),
      toggleMaximize: call(w + 'internal_toggle_maximize'),
      startDragging: call(w + 'start_dragging'),
      show: call(w + 'show'),
      hide: call(w + 'hide'),
      setFocus: call(w + 'set_focus'),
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
      __deliver: deliver,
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
