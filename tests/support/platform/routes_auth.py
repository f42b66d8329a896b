"""Sign-in routes of the test platform: the authorisation page and the token endpoint.

    GET  /desktop/authorize?port=&handoff=&fingerprint=&name=
                                  a small page whose button posts the hand-off to the shell's
                                  loopback port, as the platform's page does once signed in
    POST /agents-api/devices/token
                                  the token exchange; answers as the current mode says
    POST /__test/token-mode       body {"mode": M} (optional "token", "deviceId", "delay"):
                                  how the token endpoint answers from now on
                                    ok             200 {"token", "deviceId"} (the default)
                                    no-device-id   200 {"token"}
                                    rejected       401 {"error": "invalid_pairing_code"}
                                    server-error   500 with an HTML page
                                    not-json       200 with an HTML page
                                    slow           the "ok" answer after "delay" seconds (25)
    GET  /__test/last-token-request
                                  the body of the last token request, byte for byte, or null
    GET  /__reset                 also puts the mode back and forgets the last request
"""

import html
import json
import threading
import time

MODES = ("ok", "no-device-id", "rejected", "server-error", "not-json", "slow")
DEFAULTS = {"mode": "ok", "token": "test-device-token", "deviceId": "test-device-1", "delay": 25}

_lock = threading.Lock()
_settings = dict(DEFAULTS)
_last_request = None

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Velmora sign-in</title>
<style>
  body {{ font: 18px sans-serif; margin: 48px; }}
  label, button {{ display: block; margin: 12px 0; }}
</style></head>
<body>
<h1>Sign in to Velmora</h1>
<p>Device: <b>{name}</b></p>
<label>User <input id="user" value="tester@example.com"></label>
<button id="go">Sign in and pair this device</button>
<p id="result"></p>
<script>
  const handoff = {handoff};
  document.getElementById('go').onclick = async () => {{
    const result = document.getElementById('result');
    try {{
      const answer = await fetch('http://127.0.0.1:' + handoff.port + '/desktop/session', {{
        method: 'POST',
        headers: {{ 'content-type': 'application/json' }},
        body: JSON.stringify({{ state: handoff.state, pairingCode: 'test-pairing-code',
                               user: document.getElementById('user').value, mode: 'platform',
                               orgSlug: 'acme', orgId: 'org-test' }}),
      }});
      result.textContent = answer.status + ' ' + await answer.text();
    }} catch (e) {{
      result.textContent = 'failed: ' + e;
    }}
  }};
</script>
</body></html>
"""


def _json(status, value):
    return status, {"Content-Type": "application/json"}, json.dumps(value).encode()


def _html(status, text):
    return status, {"Content-Type": "text/html; charset=utf-8"}, text.encode()


def _authorize_page(query):
    # Inside <script>, "</" would end the element early; JSON allows "<\/".
    handoff = json.dumps({"port": query.get("port", ""), "state": query.get("handoff", "")})
    return _html(200, PAGE.format(name=html.escape(query.get("name", "")),
                                  handoff=handoff.replace("</", "<\\/")))


def _token(body):
    global _last_request
    with _lock:
        _last_request = body
        settings = dict(_settings)
    mode = settings["mode"]
    if mode == "slow":
        time.sleep(float(settings["delay"]))
        mode = "ok"
    if mode == "ok":
        return _json(200, {"token": settings["token"], "deviceId": settings["deviceId"]})
    if mode == "no-device-id":
        return _json(200, {"token": settings["token"]})
    if mode == "rejected":
        return _json(401, {"error": "invalid_pairing_code"})
    if mode == "server-error":
        return _html(500, "<html><body><h1>Internal error</h1></body></html>")
    return _html(200, "<html><body>signed in</body></html>")  # not-json


def _set_mode(body):
    try:
        wanted = json.loads(body)
    except ValueError:
        return _json(400, {"error": "not JSON"})
    if not isinstance(wanted, dict) or wanted.get("mode") not in MODES:
        return _json(400, {"error": "mode must be one of " + ", ".join(MODES)})
    with _lock:
        _settings.clear()
        _settings.update(DEFAULTS)
        _settings.update({k: v for k, v in wanted.items() if k in DEFAULTS})
    return _json(200, {"ok": True})


def handle(method, path, query, headers, body):
    global _last_request
    if path == "/desktop/authorize" and method in ("GET", "HEAD"):
        return _authorize_page(query)
    if path == "/agents-api/devices/token" and method == "POST":
        return _token(body)
    if path == "/__test/token-mode" and method == "POST":
        return _set_mode(body)
    if path == "/__test/last-token-request" and method == "GET":
        with _lock:
            last = _last_request
        return 200, {"Content-Type": "application/json"}, last if last is not None else b"null"
    if path == "/__reset":
        with _lock:
            _settings.clear()
            _settings.update(DEFAULTS)
            _last_request = None
    return None
