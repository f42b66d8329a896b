"""Held answers of the test platform: a page whose load must not finish until the test says so.

    GET /__test/hold?path=P       the next GET of path P waits (up to 60 s) until released
    GET /__test/held?path=P       {"arrived": n}: how many held GETs of P have come in
    GET /__test/release?path=P    lets the held GETs of P go on; P is no longer held
    GET /__reset                  also releases every held path
"""

import threading

_lock = threading.Condition()
_held = {}  # path -> GETs that arrived while held


def _release(path=None):
    with _lock:
        for p in [path] if path is not None else list(_held):
            _held.pop(p, None)
        _lock.notify_all()


def handle(method, path, query, headers, body):
    if path == "/__test/hold":
        with _lock:
            _held[query.get("path", "/")] = 0
        return 200, {"Content-Type": "application/json"}, b'{"ok": true}'
    if path == "/__test/held":
        with _lock:
            arrived = _held.get(query.get("path", "/"), 0)
        return 200, {"Content-Type": "application/json"}, b'{"arrived": %d}' % arrived
    if path == "/__test/release":
        _release(query.get("path", "/"))
        return 200, {"Content-Type": "application/json"}, b'{"ok": true}'
    if path == "/__reset":
        _release()
        return None  # the server forgets the rest
    if method == "GET":
        with _lock:
            if path in _held:
                _held[path] += 1
                _lock.notify_all()
                _lock.wait_for(lambda: path not in _held, timeout=60)
    return None
