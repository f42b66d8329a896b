// The dialog extension: native message and file dialogs (__SHELL__.dialog).
(function () {
  'use strict';
  var shell = window.__SHELL__;
  if (!shell || shell.dialog) return;

  function messageArgs(message, options, buttons) {
    var o = typeof options === 'string' ? { title: options } : options || {};
    return { message: String(message), title: o.title, kind: o.kind, buttons: buttons };
  }

  shell.dialog = {
    message: function (message, options) {
      return shell.invoke('plugin:dialog|message', messageArgs(message, options, 'Ok'));
    },
    ask: function (message, options) {
      return shell.invoke('plugin:dialog|message', messageArgs(message, options, 'YesNo'));
    },
    confirm: function (message, options) {
      return shell.invoke('plugin:dialog|message', messageArgs(message, options, 'OkCancel'));
    },
    open: function (options) {
      return shell.invoke('plugin:dialog|open', options || {});
    },
    save: function (options) {
      return shell.invoke('plugin:dialog|save', options || {});
    },
  };
})();
