// The opener extension: addresses in the system's handler (__SHELL__.opener); links meant for a
// new window open there instead of in the web view.
(function () {
  'use strict';
  var shell = window.__SHELL__;
  if (!shell || shell.opener) return;

  shell.opener = {
    openUrl: function (url) { return shell.invoke('plugin:opener|open_url', { url: String(url) }); },
    revealItemInDir: function (path) {
      return shell.invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] });
    },
  };

  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try {
      url = new URL(link.href, location.href);
    } catch (e) {
      return;
    }
    if (schemes.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    shell.opener.openUrl(url.href);
  });
})();
