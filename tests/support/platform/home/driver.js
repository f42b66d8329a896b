// The driver of every page of the test platform: the page reports itself, then runs the
// snippets that a test queues for it (as the body of an async function (report, shell)) and
// posts back what each gave.
(function () {
  'use strict';
  var params = new URLSearchParams(location.search);
  var label = params.get('label') || location.pathname;
  document.getElementById('label').textContent = label;
  // A report outlives its page when it is small enough to be kept alive: a snippet that
  // navigates away still has its result reported.
  function report(kind, data) {
    var body = JSON.stringify(Object.assign({ label: label, kind: kind }, data || {}));
    return fetch('/__report', { method: 'POST', headers: { 'content-type': 'application/json' },
                                body: body, keepalive: body.length < 32768 })
      .catch(function () {});
  }
  window.__report = report;
  var AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  function describe(e) {
    if (typeof e === 'string') return { error: e, errorType: 'string' };
    return { error: String(e && e.message !== undefined ? e.message : e),
             errorType: e instanceof Error ? 'Error' : typeof e };
  }
  async function run(command) {
    var outcome;
    try {
      var value = await new AsyncFunction('report', 'shell', command.js)(report, window.__SHELL__);
      outcome = { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      outcome = Object.assign({ ok: false }, describe(e));
    }
    report('result', Object.assign({ id: command.id }, outcome));
  }
  // A WebSocket rather than a long poll: the engine allows only six HTTP connections to one
  // host, which a dozen pages each holding a poll open would use up.
  function listen() {
    var socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') +
                               location.host + '/__commands?label=' + encodeURIComponent(label));
    // The acknowledgement first: a batch that a page leaves unacknowledged goes to the next page
    // with this label.
    socket.onmessage = function (e) { socket.send('ok'); JSON.parse(e.data).forEach(run); };
    socket.onclose = function () { setTimeout(listen, 250); };
  }
  report('ready', { href: location.href, top: window.top === window,
                    shell: typeof window.__SHELL__ });
  listen();
})();
