// The notification extension: desktop notifications through the shell (__SHELL__.notification),
// and the page's standard Notification interface served by them. Extra data for the shell goes
// in the non-standard `extra` option: new Notification(title, { body, extra: { key: value } }).
(function () {
  'use strict';
  var shell = window.__SHELL__;
  if (!shell || shell.notification) return;

  function send(options) {
    var o = typeof options === 'string' ? { title: options } : options || {};
    var args = { title: String(o.title === undefined ? '' : o.title) };
    if (o.body !== undefined && o.body !== null) args.body = String(o.body);
    if (o.extra !== null && typeof o.extra === 'object') args.extra = o.extra;
    return shell.invoke('plugin:notification|notify', args);
  }

  class ShellNotification extends EventTarget {
    constructor(title, options) {
      super();
      var o = options || {};
      this.title = String(title);
      this.body = o.body === undefined ? '' : String(o.body);
      this.data = o.data === undefined ? null : o.data;
      this.tag = o.tag === undefined ? '' : String(o.tag);
      this.icon = o.icon === undefined ? '' : String(o.icon);
      this.onclick = this.onshow = this.onerror = this.onclose = null;
      var self = this;
      send({ title: this.title, body: this.body, extra: o.extra }).then(
        function () { self.fire('show'); },
        function () { self.fire('error'); });
    }
    fire(type) {
      var event = new Event(type);
      var handler = this['on' + type];
      if (typeof handler === 'function') handler.call(this, event);
      this.dispatchEvent(event);
    }
    close() {}
    static get permission() { return 'granted'; }
    static requestPermission(callback) {
      if (typeof callback === 'function') callback('granted');
      return Promise.resolve('granted');
    }
  }

  Object.defineProperty(window, 'Notification', {
    value: ShellNotification, writable: true, configurable: true, enumerable: false,
  });

  shell.notification = {
    sendNotification: send,
    isPermissionGranted: function () { return shell.invoke('plugin:notification|is_permission_granted'); },
    requestPermission: function () { return shell.invoke('plugin:notification|request_permission'); },
  };
})();
