// A tour of the shell on the test platform's pages: each card drives one part of the shell
// through the page bridge and shows what comes back. It stands in for the platform UI so that a
// person can try the shell by hand (scripts/run.sh); the end-to-end tests may press its buttons
// too, by their ids.
(function () {
  'use strict';
  var root = document.getElementById('tour');
  if (!root) return;

  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    (children || []).forEach(function (c) {
      node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    });
    return node;
  }
  function text(value) {
    return typeof value === 'string' ? value : JSON.stringify(value, null, 2);
  }
  // One card: a title, what it shows, its buttons and an output line.
  function card(id, title, about, buttons) {
    var output = el('output', { id: id + '-output' });
    var row = el('div', {}, buttons.map(function (b) {
      var button = el('button', { id: id + '-' + b.id, type: 'button' }, [b.label]);
      button.addEventListener('click', function () { b.run(output); });
      return button;
    }));
    root.appendChild(el('div', { class: 'card', id: id }, [el('h2', {}, [title]),
                                                          el('p', {}, [about]), row, output]));
    return output;
  }
  // Shows what a call answered, or the text it was refused with.
  function shown(output, call, describe) {
    output.textContent = '…';
    return call.then(function (value) {
      output.textContent = describe ? describe(value) : text(value);
    }, function (error) {
      output.textContent = 'refused: ' + text(error);
    });
  }

  var shell = window.__SHELL__;
  if (!shell) {
    root.appendChild(el('p', {}, ['No page bridge here: this page is not the top page of a ' +
                                  'shell window.']));
    return;
  }
  var invoke = shell.invoke;

  var info = card('info', 'This shell', 'desktop_shell_info and the application queries, as the ' +
                  'shell answers them to this window.', [
    { id: 'refresh', label: 'Ask again', run: askInfo },
  ]);
  function askInfo(output) {
    return shown(output, Promise.all([invoke('desktop_shell_info'), shell.app.getName(),
                                      shell.app.getVersion(), shell.app.getIdentifier()]),
                 function (all) {
                   return text(all[0]) + '\n' + all[1] + ' ' + all[2] + ' (' + all[3] + ')';
                 });
  }
  askInfo(info);

  var runner = card('runner', 'Runner', 'The supervised runner: it starts once this device is ' +
                    'signed in. Its state arrives as the event runner-state.', [
    { id: 'status', label: 'runner_status', run: function (o) {
      shown(o, invoke('runner_status'), describeRunner);
    } },
  ]);
  function describeRunner(state) {
    var rest = Object.keys(state).filter(function (k) { return k !== 'state'; })
      .map(function (k) { return k + ' ' + state[k]; }).join(', ');
    return state.state + (rest ? ' (' + rest + ')' : '');
  }
  shown(runner, invoke('runner_status'), describeRunner);
  shell.event.listen('runner-state', function (e) {
    runner.textContent = describeRunner(e.payload) + '  — event at ' +
                         new Date().toLocaleTimeString();
  }).catch(function (error) { runner.textContent = 'listening refused: ' + error; });

  var signingIn = false;
  card('signin', 'Sign-in', 'Opens the platform\'s sign-in page in the system browser and waits ' +
       'for its hand-off on a loopback port. Under scripts/run.sh the fake browser posts it after ' +
       'a few seconds, and this test platform redeems the pairing code.', [
    { id: 'start', label: 'Sign in', run: function (output) {
      signingIn = true;
      output.textContent = 'opening the sign-in page…';
      invoke('desktop_login_start').then(function () {
        output.textContent = 'waiting for the browser…';
        return invoke('desktop_login_wait');
      }).then(function (user) {
        signingIn = false;
        output.textContent = 'signed in as ' + user;
      }, function (error) {
        signingIn = false;
        output.textContent = 'sign-in: ' + text(error);
      });
    } },
    { id: 'cancel', label: 'Cancel', run: function (o) {
      // A sign-in that is waiting shows how it ended itself.
      var waiting = signingIn;
      invoke('desktop_cancel_login').then(function () {
        if (!waiting) o.textContent = 'no sign-in to cancel';
      }, function (error) {
        o.textContent = 'cancel refused: ' + text(error);
      });
    } },
    { id: 'session', label: 'Session', run: function (o) { shown(o, invoke('desktop_session')); } },
    { id: 'logout', label: 'Sign out', run: function (o) {
      shown(o, invoke('desktop_logout'), function () { return 'signed out'; });
    } },
  ]);

  var tabs = 0;
  card('tabs', 'Tabs', 'Opens a tab of the platform in a window of its own (up to 99).', [
    { id: 'detach', label: 'Detach a tab', run: function (o) {
      tabs += 1;
      shown(o, invoke('desktop_detach_tab', { orgSlug: 'demo', path: '/tab-' + tabs,
                                              title: 'Tab ' + tabs }),
            function (label) { return 'opened ' + label; });
    } },
    { id: 'windows', label: 'Windows', run: function (o) {
      shown(o, shell.window.getAll(), function (all) {
        return all.map(function (w) { return w.label; }).join(', ');
      });
    } },
  ]);

  var sent = 0;
  var clicks = card('notify', 'Notifications', 'Shown by the desktop\'s notification server. A ' +
                    'click on one comes back to every page as desktop://notification-clicked ' +
                    'with its link.', [
    { id: 'send', label: 'Send a notification', run: function (o) {
      sent += 1;
      shown(o, shell.notification.sendNotification({
        title: 'Velmora test platform', body: 'Notification ' + sent + ': click it',
        extra: { quorb_url: location.origin + '/demo/notification/' + sent },
      }), function () { return 'notification ' + sent + ' sent; click it on the desktop'; });
    } },
  ]);
  shell.event.listen('desktop://notification-clicked', function (e) {
    clicks.textContent = 'clicked: ' + e.payload;
  }).catch(function (error) { clicks.textContent = 'listening refused: ' + error; });

  card('folder', 'Folder', 'The native folder picker; the answer is the chosen path, or null.', [
    { id: 'pick', label: 'Pick a folder', run: function (o) { shown(o, invoke('pick_folder')); } },
  ]);

  // The surface lies behind the page, so the page's own background is cleared to show it.
  var colour = el('input', { id: 'surface-colour', type: 'color', value: '#3050c0' });
  function surface(mode) {
    return function (o) {
      document.documentElement.style.background = 'transparent';
      document.body.style.background = 'transparent';
      shown(o, invoke('desktop_set_window_surface',
                      { mode: mode, dark: false, background: colour.value }));
    };
  }
  card('surface', 'Window surface', 'Vibrant is a transparent window (the desktop shows through ' +
       'where a compositor runs); opaque paints the window in the colour.', [
    { id: 'vibrant', label: 'Vibrant', run: surface('vibrant') },
    { id: 'opaque', label: 'Opaque', run: surface('opaque') },
    { id: 'dark', label: 'Dark theme', run: function (o) {
      shown(o, invoke('desktop_set_theme', { theme: 'dark' }), function () { return 'dark'; });
    } },
    { id: 'page', label: 'Page colour back', run: function (o) {
      document.documentElement.style.background = '';
      document.body.style.background = '';
      o.textContent = 'the page paints itself again';
    } },
  ]).parentNode.querySelector('div').appendChild(colour);  // beside the card's buttons

  card('window', 'Window', 'The window commands of this window.', [
    { id: 'maximize', label: 'Maximise / restore', run: function (o) {
      shown(o, invoke('desktop_window_toggle_maximize'), function (maximised) {
        return maximised ? 'maximised' : 'restored';
      });
    } },
    { id: 'minimize', label: 'Minimise', run: function (o) {
      shown(o, invoke('desktop_window_minimize'), function () { return 'minimised'; });
    } },
    { id: 'state', label: 'State', run: function (o) { shown(o, invoke('desktop_window_state')); } },
  ]);
})();
