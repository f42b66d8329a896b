#!/usr/bin/env python3
"""Build-time generator of the built-in configuration and the command access table.

Reads config/app.json, the permission manifests in config/permissions/, the capabilities in
config/capabilities/, the 32x32 icon and the page scripts, resolves the capabilities in force
into the access table and writes one C++ source that defines manifest::built_in::kData
(src/manifest/built_in.hpp). Nothing of this is read at run time.

Usage: generate.py --config DIR --icon PNG --script JS... --app-id ID --platform-url URL --out CPP
"""

import argparse
import json
import os
import re
import struct
import sys
import zlib

OWN_MANIFEST = "__app-acl__"


class ConfigError(Exception):
    pass


# ---------------------------------------------------------------- reading


def _no_repeated_keys(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise ConfigError(f"repeated key {key!r}")
        out[key] = value
    return out


def load_json(path, substitutions):
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f, object_pairs_hook=_no_repeated_keys)
    except (OSError, ValueError, ConfigError) as e:
        raise ConfigError(f"{path}: {e}") from None
    try:
        return substitute(value, substitutions)
    except ConfigError as e:
        raise ConfigError(f"{path}: {e}") from None


def substitute(value, substitutions):
    """Replaces ${name} in every text; an unknown name is an error."""
    if isinstance(value, str):

        def one(match):
            name = match.group(1)
            if name not in substitutions:
                raise ConfigError(f"unknown placeholder ${{{name}}}")
            return substitutions[name]

        return re.sub(r"\$\{([^}]*)\}", one, value)
    if isinstance(value, list):
        return [substitute(v, substitutions) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, substitutions) for k, v in value.items()}
    return value


def take(obj, where, required, optional=()):
    """Checks that obj is a map holding every required key and nothing unknown."""
    if not isinstance(obj, dict):
        raise ConfigError(f"{where}: expected a map")
    unknown = sorted(set(obj) - set(required) - set(optional))
    if unknown:
        raise ConfigError(f"{where}: unknown key {unknown[0]!r}")
    missing = [k for k in required if k not in obj]
    if missing:
        raise ConfigError(f"{where}: missing key {missing[0]!r}")
    return obj


def texts(value, where):
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise ConfigError(f"{where}: expected a list of texts")
    return value


def boolean(value, where):
    if not isinstance(value, bool):
        raise ConfigError(f"{where}: expected true or false")
    return value


def number(value, where):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ConfigError(f"{where}: expected a number")
    return float(value)


def optional_text(value, where):
    if value is not None and not isinstance(value, str):
        raise ConfigError(f"{where}: expected a text or null")
    return value


# ---------------------------------------------------------------- the configuration

WINDOW_KEYS = {
    "label": "text", "url": "text", "title": "text",
    "width": "number", "height": "number",
    "minWidth": "number", "minHeight": "number", "maxWidth": "number", "maxHeight": "number",
    "transparent": "bool", "visible": "bool", "dragDropEnabled": "bool", "hiddenTitle": "bool",
    "titleBarStyle": "text", "trafficLightPosition": "point", "backgroundColor": "color",
}
TITLE_BAR_STYLES = ("Visible", "Transparent", "Overlay")


def read_window(obj, where):
    take(obj, where, ("label", "url"), WINDOW_KEYS)
    w = {
        "label": obj["label"], "url": obj["url"], "title": obj.get("title", ""),
        "width": 800.0, "height": 600.0, "transparent": False, "visible": True,
        "dragDropEnabled": True, "hiddenTitle": False, "titleBarStyle": "Visible",
    }
    for key, kind in WINDOW_KEYS.items():
        if key not in obj:
            continue
        value, at = obj[key], f"{where}.{key}"
        if kind == "text" and not isinstance(value, str):
            raise ConfigError(f"{at}: expected a text")
        if kind == "number":
            value = number(value, at)
        if kind == "bool":
            value = boolean(value, at)
        if kind == "point":
            take(value, at, ("x", "y"))
            value = (number(value["x"], at + ".x"), number(value["y"], at + ".y"))
        if kind == "color":
            if (not isinstance(value, list) or len(value) != 4
                    or not all(isinstance(c, int) and not isinstance(c, bool) and 0 <= c <= 255
                               for c in value)):
                raise ConfigError(f"{at}: expected four channels of 0 to 255")
        w[key] = value
    if w["titleBarStyle"] not in TITLE_BAR_STYLES:
        raise ConfigError(f"{where}.titleBarStyle: one of {', '.join(TITLE_BAR_STYLES)}")
    return w


def read_app(path, substitutions):
    raw = load_json(path, substitutions)
    take(raw, "app.json", ("productName", "version", "identifier", "build", "app", "bundle", "package"),
         ("plugins",))
    for key in ("productName", "version", "identifier"):
        if not isinstance(raw[key], str):
            raise ConfigError(f"app.json: {key}: expected a text")
    build = take(raw["build"], "build", ("frontend",), ("devUrl",))
    app = take(raw["app"], "app", ("windows", "security"),
               ("withGlobalBridge", "macosPrivateApi", "enableLinuxAppId", "trayIcon"))
    if app.get("trayIcon") is not None:
        raise ConfigError("app.trayIcon: the tray is built by the shell; leave it null")
    sec = take(app["security"], "app.security", ("capabilities",),
               ("csp", "devCsp", "freezePrototype", "assetProtocol", "isolation", "headers"))
    if sec.get("isolation") is not None or sec.get("headers", {}) != {}:
        raise ConfigError("app.security: isolation and extra headers are not supported")
    asset = take(sec.get("assetProtocol", {"enable": False, "scope": []}), "app.security.assetProtocol",
                 ("enable", "scope"))
    bundle = take(raw["bundle"], "bundle", ("icon", "externalBin"))
    package = take(raw["package"], "package", ("name", "version", "authors", "description", "packageName"))
    for key, value in package.items():
        if not isinstance(value, str):
            raise ConfigError(f"package.{key}: expected a text")
    plugins = raw.get("plugins", {})
    if not isinstance(plugins, dict):
        raise ConfigError("plugins: expected a map")
    if not isinstance(build["frontend"], str):
        raise ConfigError("build.frontend: expected a text")
    if not isinstance(app["windows"], list):
        raise ConfigError("app.windows: expected a list")
    return {
        "productName": raw["productName"],
        "version": raw["version"],
        "identifier": raw["identifier"],
        "frontend": build["frontend"],
        "devUrl": optional_text(build.get("devUrl"), "build.devUrl"),
        "withGlobalBridge": boolean(app.get("withGlobalBridge", False), "app.withGlobalBridge"),
        "macosPrivateApi": boolean(app.get("macosPrivateApi", False), "app.macosPrivateApi"),
        "enableLinuxAppId": boolean(app.get("enableLinuxAppId", False), "app.enableLinuxAppId"),
        "windows": [read_window(w, f"app.windows[{i}]") for i, w in enumerate(app["windows"])],
        "csp": optional_text(sec.get("csp"), "app.security.csp"),
        "devCsp": optional_text(sec.get("devCsp"), "app.security.devCsp"),
        "freezePrototype": boolean(sec.get("freezePrototype", False), "app.security.freezePrototype"),
        "assetProtocol": boolean(asset["enable"], "app.security.assetProtocol.enable"),
        "assetScope": texts(asset["scope"], "app.security.assetProtocol.scope"),
        "capabilities": texts(sec["capabilities"], "app.security.capabilities"),
        "icons": texts(bundle["icon"], "bundle.icon"),
        "externalBin": texts(bundle["externalBin"], "bundle.externalBin"),
        "plugins": plugins,
        "package": package,
    }


# ---------------------------------------------------------------- manifests and capabilities


def permission_id(prefix, command):
    return prefix + "-" + command.replace("_", "-")


def read_manifest(path, substitutions):
    raw = load_json(path, substitutions)
    name = os.path.basename(path)
    take(raw, name, ("key",), ("description", "commands", "permissions", "default", "sets"))
    key = raw["key"]
    if not isinstance(key, str) or not key:
        raise ConfigError(f"{name}: key: expected a text")
    permissions = {}

    def add(identifier, allow, deny, scope):
        if identifier in permissions:
            raise ConfigError(f"{name}: permission {identifier!r} declared twice")
        if ":" in identifier or not identifier:
            raise ConfigError(f"{name}: bad permission identifier {identifier!r}")
        if scope is not None and (allow or deny):
            raise ConfigError(f"{name}: {identifier}: command scopes are not supported")
        permissions[identifier] = {"allow": allow, "deny": deny, "scope": scope}

    for command in texts(raw.get("commands", []), f"{name}: commands"):
        add(permission_id("allow", command), [command], [], None)
        add(permission_id("deny", command), [], [command], None)
    for i, p in enumerate(raw.get("permissions", [])):
        where = f"{name}: permissions[{i}]"
        take(p, where, ("identifier",), ("allow", "deny", "scope"))
        scope = None
        if "scope" in p:
            take(p["scope"], where + ".scope", (), ("allow", "deny"))
            scope = {k: list(p["scope"][k]) for k in ("allow", "deny") if k in p["scope"]}
        add(p["identifier"], texts(p.get("allow", []), where + ".allow"),
            texts(p.get("deny", []), where + ".deny"), scope)
    sets = {}
    for i, s in enumerate(raw.get("sets", [])):
        where = f"{name}: sets[{i}]"
        take(s, where, ("identifier", "permissions"), ("description",))
        if s["identifier"] in sets or s["identifier"] in permissions or s["identifier"] == "default":
            raise ConfigError(f"{where}: identifier {s['identifier']!r} already in use")
        sets[s["identifier"]] = {"description": s.get("description", ""),
                                 "permissions": texts(s["permissions"], where)}
    default = None
    if "default" in raw:
        default = {"description": "", "permissions": texts(raw["default"], f"{name}: default")}
    return key, {"permissions": permissions, "sets": sets, "default": default}


def read_capability(path, substitutions):
    raw = load_json(path, substitutions)
    name = os.path.basename(path)
    take(raw, name, ("identifier", "windows", "permissions"), ("webviews", "local", "remote"))
    if not isinstance(raw["identifier"], str):
        raise ConfigError(f"{name}: identifier: expected a text")
    return raw["identifier"], {
        "windows": texts(raw["windows"], f"{name}: windows"),
        "webviews": texts(raw.get("webviews", []), f"{name}: webviews"),
        "local": boolean(raw.get("local", True), f"{name}: local"),
        "remote": texts(raw.get("remote", []), f"{name}: remote"),
        "permissions": texts(raw["permissions"], f"{name}: permissions"),
    }


def read_folder(folder, reader, what, substitutions):
    """Every .json file of a folder, by the key or identifier that each declares."""
    out = {}
    for entry in sorted(os.listdir(folder)):
        if entry.endswith(".json"):
            name, value = reader(os.path.join(folder, entry), substitutions)
            if name in out:
                raise ConfigError(f"{entry}: {what} {name!r} declared twice")
            out[name] = value
    return out


def read_all(config_dir, substitutions):
    app = read_app(os.path.join(config_dir, "app.json"), substitutions)
    manifests = read_folder(os.path.join(config_dir, "permissions"), read_manifest, "manifest",
                            substitutions)
    capabilities = read_folder(os.path.join(config_dir, "capabilities"), read_capability,
                               "capability", substitutions)
    return app, manifests, capabilities


# ---------------------------------------------------------------- resolution


def byte_order(texts_):
    return sorted(texts_, key=lambda t: t.encode())


def command_key(manifest_key, command):
    if manifest_key == OWN_MANIFEST:
        return command
    if manifest_key.startswith("core:"):
        return "plugin:" + manifest_key[len("core:"):] + "|" + command
    return "plugin:" + manifest_key + "|" + command


def expand(manifests, home, reference, trail=()):
    """Yields (manifest key, permission) for a reference, sets expanded in order."""
    key, _, ident = reference.rpartition(":")
    key = key or home
    manifest = manifests.get(key)
    if manifest is None:
        raise ConfigError(f"reference {reference!r}: no manifest {key!r}")
    node = (key, ident)
    if node in trail:
        raise ConfigError(f"reference {reference!r}: sets refer to each other in a cycle")
    members = None
    if ident == "default" and manifest["default"] is not None:
        members = manifest["default"]["permissions"]
    elif ident in manifest["sets"]:
        members = manifest["sets"][ident]["permissions"]
    if members is not None:
        for member in members:
            yield from expand(manifests, key, member, trail + (node,))
        return
    if ident not in manifest["permissions"]:
        raise ConfigError(f"reference {reference!r}: no permission {ident!r} in {key!r}")
    yield key, manifest["permissions"][ident]


def resolve(app, manifests, capabilities):
    """The access table: allowed and denied command keys with their grants, global scopes."""
    allowed, denied, global_scopes = {}, {}, {}
    for name in app["capabilities"]:
        if name not in capabilities:
            raise ConfigError(f"app.security.capabilities: no capability {name!r}")
        cap = capabilities[name]
        origins = ([None] if cap["local"] else []) + list(cap["remote"])
        grants = [{"remote": o, "windows": cap["windows"], "webviews": cap["webviews"]} for o in origins]
        for reference in cap["permissions"]:
            for key, permission in expand(manifests, OWN_MANIFEST, reference):
                if not permission["allow"] and not permission["deny"]:
                    scope = global_scopes.setdefault(key, {"allow": [], "deny": []})
                    for part in ("allow", "deny"):
                        scope[part].extend((permission["scope"] or {}).get(part, []))
                    continue
                for table, part in ((allowed, "allow"), (denied, "deny")):
                    for command in permission[part]:
                        table.setdefault(command_key(key, command), []).extend(grants)
    return {
        "own_command_check": OWN_MANIFEST in manifests,
        "allowed": {k: allowed[k] for k in byte_order(allowed)},
        "denied": {k: denied[k] for k in byte_order(denied)},
        "global_scopes": {k: global_scopes[k] for k in byte_order(global_scopes)},
    }


# ---------------------------------------------------------------- the icon


def decode_png_rgba(path):
    """8-bit RGBA or RGB, non-interlaced PNG to width, height and RGBA bytes."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ConfigError(f"{path}: not a PNG file")
    at, idat, header = 8, [], None
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        if len(body) != size or zlib.crc32(kind + body) != struct.unpack(">I", data[at + 8 + size:at + 12 + size])[0]:
            raise ConfigError(f"{path}: damaged chunk {kind!r}")
        at += size + 12
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise ConfigError(f"{path}: no IHDR chunk")
    width, height, depth, color, _, _, interlace = header
    if depth != 8 or color not in (2, 6) or interlace != 0:
        raise ConfigError(f"{path}: needs 8-bit RGB or RGBA without interlacing")
    channels = 4 if color == 6 else 3
    stride = width * channels
    raw = zlib.decompress(b"".join(idat))
    if len(raw) != height * (stride + 1):
        raise ConfigError(f"{path}: pixel data of the wrong size")
    out, prior = bytearray(), bytearray(stride)
    for y in range(height):
        kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - channels] if i >= channels else 0
            b = prior[i]
            c = prior[i - channels] if i >= channels else 0
            if kind == 0:
                predictor = 0
            elif kind == 1:
                predictor = a
            elif kind == 2:
                predictor = b
            elif kind == 3:
                predictor = (a + b) >> 1
            elif kind == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                predictor = a if pa <= pb and pa <= pc else b if pb <= pc else c
            else:
                raise ConfigError(f"{path}: unknown filter {kind} in row {y}")
            row[i] = (row[i] + predictor) & 0xFF
        if channels == 3:
            for x in range(width):
                out += row[x * 3:x * 3 + 3] + b"\xff"
        else:
            out += row
        prior = row
    return width, height, bytes(out)


# ---------------------------------------------------------------- C++ output


def cxx_text(value):
    """A C++ string literal for a text, split by lines; octal escapes keep every byte."""
    if isinstance(value, str):
        value = value.encode("utf-8")
    pieces, current = [], ""
    for byte in value:
        ch = chr(byte)
        if ch == "\\" or ch == '"' or ch == "?":
            current += "\\" + ch
        elif ch == "\n":
            current += "\\n"
        elif ch == "\t":
            current += "\\t"
        elif 0x20 <= byte < 0x7F:
            current += ch
        else:
            current += "\\%03o" % byte
        if ch == "\n":
            pieces.append(current)
            current = ""
    if current or not pieces:
        pieces.append(current)
    return "\n".join(f'"{p}"' for p in pieces)


def cxx_number(value):
    return repr(float(value))


class Writer:
    def __init__(self):
        self.lines = []
        self.interned = {}

    def define(self, kind, name, init):
        self.lines.append(f"constexpr {kind} {name}[] = {init};")
        return name

    def texts(self, values):
        """A Texts span over an interned array; empty lists are {}."""
        values = tuple(values)
        if not values:
            return "{}"
        key = ("texts", values)
        if key not in self.interned:
            name = f"kTexts{len(self.interned)}"
            self.define("std::string_view", name, "{" + ", ".join(cxx_text(v) for v in values) + "}")
            self.interned[key] = name
        return self.interned[key]

    def array(self, kind, items):
        """An interned constexpr array of already-written initialisers; {} when empty."""
        items = tuple(items)
        if not items:
            return "{}"
        key = (kind, items)
        if key not in self.interned:
            name = f"k{kind.split('::')[-1]}{len(self.interned)}"
            self.define(kind, name, "{\n    " + ",\n    ".join(items) + "}")
            self.interned[key] = name
        return self.interned[key]


def opt(value, render):
    return "std::nullopt" if value is None else render(value)


def json_text(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def render(app, manifests, capabilities, table, icon, scripts, platform_url):
    w = Writer()
    windows = []
    for win in app["windows"]:
        point = win.get("trafficLightPosition")
        color = win.get("backgroundColor")
        windows.append(
            "{" + ", ".join([
                cxx_text(win["label"]), cxx_text(win["url"]), cxx_text(win["title"]),
                cxx_number(win["width"]), cxx_number(win["height"]),
                *(opt(win.get(k), cxx_number) for k in ("minWidth", "minHeight", "maxWidth", "maxHeight")),
                *("true" if win[k] else "false" for k in ("transparent", "visible", "dragDropEnabled",
                                                          "hiddenTitle")),
                cxx_text(win["titleBarStyle"]),
                opt(point, lambda p: f"std::pair<double, double>{{{cxx_number(p[0])}, {cxx_number(p[1])}}}"),
                opt(color, lambda c: "std::array<std::uint8_t, 4>{" + ", ".join(str(v) for v in c) + "}"),
            ]) + "}")
    windows_name = w.array("Window", windows)

    def scope_lists(scope):
        scope = scope or {}
        def one(values):
            return f"Texts({w.texts(json_text(x) for x in values)})" if values else "Texts{}"

        return ", ".join(opt(scope.get(part), one) for part in ("allow", "deny"))

    def grant_list(grants):
        return w.array("Grant", (
            "{" + ", ".join([opt(g["remote"], lambda r: f"std::string_view({cxx_text(r)})"),
                             w.texts(g["windows"]), w.texts(g["webviews"]), "std::nullopt"]) + "}"
            for g in grants))

    def command_grants(entries):
        return w.array("CommandGrants", (f"{{{cxx_text(k)}, {grant_list(v)}}}" for k, v in entries.items()))

    allowed = command_grants(table["allowed"])
    denied = command_grants(table["denied"])
    global_scopes = w.array("GlobalScope", (
        f"{{{cxx_text(k)}, {w.texts(json_text(x) for x in v['allow'])}, "
        f"{w.texts(json_text(x) for x in v['deny'])}}}" for k, v in table["global_scopes"].items()))

    manifest_items = []
    for key in byte_order(manifests):
        m = manifests[key]
        perms = w.array("Permission", (
            "{" + ", ".join([cxx_text(ident), w.texts(p["allow"]), w.texts(p["deny"]),
                             opt(p["scope"], lambda s: f"Scope{{{scope_lists(s)}}}")]) + "}"
            for ident, p in ((i, m["permissions"][i]) for i in byte_order(m["permissions"]))))
        sets = w.array("PermissionSet", (
            f"{{{cxx_text(ident)}, {cxx_text(s['description'])}, {w.texts(s['permissions'])}}}"
            for ident, s in ((i, m["sets"][i]) for i in byte_order(m["sets"]))))
        default = opt(m["default"], lambda d: f"PermissionSet{{\"default\", {cxx_text(d['description'])}, "
                                              f"{w.texts(d['permissions'])}}}")
        manifest_items.append(f"{{{cxx_text(key)}, {default}, {perms}, {sets}}}")
    manifests_name = w.array("Manifest", manifest_items)
    capabilities_name = w.array("Capability", (
        "{" + ", ".join([cxx_text(ident), w.texts(c["windows"]), w.texts(c["webviews"]),
                         "true" if c["local"] else "false", w.texts(c["remote"]),
                         w.texts(c["permissions"])]) + "}"
        for ident, c in ((i, capabilities[i]) for i in byte_order(capabilities))))

    width, height, rgba = icon
    icon_name = "kIconRgba"
    rows = [", ".join(str(b) for b in rgba[i:i + 32]) for i in range(0, len(rgba), 32)]
    w.lines.append(f"constexpr std::uint8_t {icon_name}[] = {{\n    " + ",\n    ".join(rows) + "};")
    script_views = []
    for i, script in enumerate(scripts):
        w.lines.append(f"constexpr char kScript{i}[] =\n{cxx_text(script)};")
        script_views.append(f"std::string_view(kScript{i}, sizeof kScript{i} - 1)")
    scripts_name = w.array("std::string_view", script_views)

    pkg = app["package"]
    data = f"""
constinit const Data kData = {{
    .product_name = {cxx_text(app["productName"])},
    .version = {cxx_text(app["version"])},
    .identifier = {cxx_text(app["identifier"])},
    .platform_url = {cxx_text(platform_url)},
    .frontend_url = {cxx_text(app["frontend"])},
    .dev_url = {opt(app["devUrl"], lambda v: f"std::string_view({cxx_text(v)})")},
    .with_global_bridge = {"true" if app["withGlobalBridge"] else "false"},
    .macos_private_api = {"true" if app["macosPrivateApi"] else "false"},
    .linux_app_id = {"true" if app["enableLinuxAppId"] else "false"},
    .windows = {windows_name},
    .security = {{{opt(app["csp"], lambda v: f"std::string_view({cxx_text(v)})")}, \
{opt(app["devCsp"], lambda v: f"std::string_view({cxx_text(v)})")}, \
{"true" if app["freezePrototype"] else "false"}, {"true" if app["assetProtocol"] else "false"}, \
{w.texts(app["assetScope"])}, {w.texts(app["capabilities"])}}},
    .icons = {w.texts(app["icons"])},
    .external_bin = {w.texts(app["externalBin"])},
    .plugins = {cxx_text(json_text(app["plugins"]))},
    .package = {{{cxx_text(pkg["name"])}, {cxx_text(pkg["version"])}, {cxx_text(pkg["authors"])}, \
{cxx_text(pkg["description"])}, {cxx_text(pkg["packageName"])}}},
    .default_window_icon = {{{width}, {height}, {icon_name}}},
    .page_scripts = {scripts_name},
    .own_command_check = {"true" if table["own_command_check"] else "false"},
    .allowed = {allowed},
    .denied = {denied},
    .global_scopes = {global_scopes},
    .manifests = {manifests_name},
    .capabilities = {capabilities_name},
}};
"""
    return ("// Generated by tools/manifest/generate.py from config/, icons/ and the page scripts.\n"
            "// Do not edit.\n"
            "#include \"manifest/built_in.hpp\"\n\n"
            "namespace manifest::built_in {\nnamespace {\n\n"
            + "\n".join(w.lines)
            + "\n\n}  // namespace\n" + data + "\n}  // namespace manifest::built_in\n")


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True)
    parser.add_argument("--icon", required=True)
    parser.add_argument("--script", action="append", default=[])
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--platform-url", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    substitutions = {"app_id": args.app_id, "platform_url": args.platform_url}
    try:
        app, manifests, capabilities = read_all(args.config, substitutions)
        table = resolve(app, manifests, capabilities)
        icon = decode_png_rgba(args.icon)
        if icon[:2] != (32, 32):
            raise ConfigError(f"{args.icon}: the default window icon must be 32x32")
        scripts = []
        for path in args.script:
            # A page script not written yet embeds as empty; the build picks it up once it exists.
            if os.path.exists(path):
                with open(path, "rb") as f:
                    scripts.append(f.read())
            else:
                scripts.append(b"")
        write_if_changed(args.out, render(app, manifests, capabilities, table, icon, scripts,
                                          args.platform_url))
    except (ConfigError, OSError, zlib.error) as e:
        print(f"generate.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
