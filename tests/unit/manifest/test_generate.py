"""The build-time generator: resolution on variants of the configuration, the PNG decoder and
the C++ text literals. Run by CTest as `python3 -m unittest test_generate`."""

import contextlib
import copy
import io
import json
import os
import shutil
import struct
import sys
import tempfile
import unittest
import zlib

SOURCE = os.environ.get("VELMORA_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
sys.path.insert(0, os.path.join(SOURCE, "tools", "manifest"))
import generate  # noqa: E402

SUBSTITUTIONS = {"app_id": "com.velmora.client", "platform_url": "https://app.velmora.io"}
CONFIG = os.path.join(SOURCE, "config")


def real_config():
    return generate.read_all(CONFIG, SUBSTITUTIONS)


def decisions(table):
    """Per key, the grants as a sorted list: what decides, without the order of the entries."""
    return {key: sorted(json.dumps(g, sort_keys=True) for g in grants)
            for key, grants in table["allowed"].items()}


class Resolution(unittest.TestCase):
    def setUp(self):
        self.app, self.manifests, self.capabilities = real_config()

    def resolve(self):
        return generate.resolve(self.app, self.manifests, self.capabilities)

    def test_swapping_the_capabilities_changes_only_the_order_of_entries(self):
        before = self.resolve()
        self.app["capabilities"] = list(reversed(self.app["capabilities"]))
        after = self.resolve()
        self.assertEqual(list(before["allowed"]), list(after["allowed"]))
        self.assertEqual(decisions(before), decisions(after))
        reordered = [k for k in before["allowed"] if before["allowed"][k] != after["allowed"][k]]
        self.assertEqual(len(reordered), 137)

    def test_granting_ask_as_well_adds_no_key(self):
        before = self.resolve()
        self.capabilities["default"]["permissions"].append("dialog:allow-ask")
        after = self.resolve()
        self.assertEqual(list(before["allowed"]), list(after["allowed"]))
        message = "plugin:dialog|message"
        self.assertEqual(len(after["allowed"][message]), len(before["allowed"][message]) + 1)

    def test_a_deny_permission_fills_the_denied_map(self):
        self.capabilities["remote-platform"]["permissions"].append("core:window:deny-start-dragging")
        table = self.resolve()
        self.assertEqual(list(table["denied"]), ["plugin:window|start_dragging"])
        self.assertEqual([g["remote"] for g in table["denied"]["plugin:window|start_dragging"]],
                         [None, "https://app.velmora.io/*", "http://localhost:5173",
                          "http://127.0.0.1:5173"])

    def test_a_scope_permission_appends_once_per_capability(self):
        table = self.resolve()
        urls = [v["url"] for v in table["global_scopes"]["opener"]["allow"]]
        self.assertEqual(urls, ["mailto:*", "tel:*", "http://*", "https://*"] * 2)
        self.capabilities["remote-platform"]["permissions"].remove("opener:default")
        table = self.resolve()
        self.assertEqual(len(table["global_scopes"]["opener"]["allow"]), 4)
        self.assertNotIn("plugin:opener|open_url",
                         [k for k, g in table["allowed"].items() if len(g) > 1])

    def test_command_keys(self):
        cases = [("__app-acl__", "runner_status", "runner_status"),
                 ("core:window", "show", "plugin:window|show"),
                 ("dialog", "open", "plugin:dialog|open"),
                 ("core", "x", "plugin:core|x")]
        for manifest, command, key in cases:
            self.assertEqual(generate.command_key(manifest, command), key)

    def test_bad_references_are_errors(self):
        cases = {
            "unknown permission": ("default", "core:window:allow-fly"),
            "unknown manifest": ("default", "nowhere:allow-x"),
            "unknown own permission": ("default", "allow-desktop-notify"),
        }
        for name, (capability, reference) in cases.items():
            with self.subTest(name):
                caps = copy.deepcopy(self.capabilities)
                caps[capability]["permissions"].append(reference)
                with self.assertRaisesRegex(generate.ConfigError, reference):
                    generate.resolve(self.app, self.manifests, caps)

    def test_sets_referring_to_each_other_are_an_error(self):
        self.manifests["dialog"]["sets"] = {
            "one": {"description": "", "permissions": ["two"]},
            "two": {"description": "", "permissions": ["one"]},
        }
        self.capabilities["default"]["permissions"].append("dialog:one")
        with self.assertRaisesRegex(generate.ConfigError, "cycle"):
            self.resolve()

    def test_a_capability_not_declared_is_an_error(self):
        self.app["capabilities"].append("admin")
        with self.assertRaisesRegex(generate.ConfigError, "admin"):
            self.resolve()


class ConfigFiles(unittest.TestCase):
    """Mistakes in the files stop the build with a message naming them."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        shutil.copytree(CONFIG, os.path.join(self.dir, "config"))
        self.config = os.path.join(self.dir, "config")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def edit(self, relative, change):
        path = os.path.join(self.config, relative)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(change(text))

    def run_main(self, scripts=()):
        out = os.path.join(self.dir, "out", "built_in.cpp")
        args = ["--config", self.config, "--icon", os.path.join(SOURCE, "icons", "32x32.png"),
                "--app-id", "com.velmora.client", "--platform-url", "https://app.velmora.io",
                "--out", out]
        for s in scripts:
            args += ["--script", s]
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            code = generate.main(args)
        return code, err.getvalue(), out

    def test_the_shipped_configuration_generates(self):
        code, err, out = self.run_main()
        self.assertEqual((code, err), (0, ""))
        with open(out, encoding="utf-8") as f:
            self.assertIn("constinit const Data kData", f.read())

    def test_mistakes(self):
        cases = [
            ("repeated key", "app.json", lambda t: t.replace('"version": "0.1.0",',
                                                             '"version": "0.1.0", "version": "1",', 1),
             "repeated key"),
            ("unknown placeholder", "capabilities/default.json",
             lambda t: t.replace('"main"', '"${window}"'), "window"),
            ("unknown window setting", "app.json", lambda t: t.replace('"title": "Velmora",',
                                                                       '"titel": "Velmora",'),
             "titel"),
            ("permission declared twice", "permissions/dialog.json",
             lambda t: t.replace('"identifier": "allow-ask"', '"identifier": "allow-open"'),
             "allow-open"),
            ("command scope", "permissions/dialog.json",
             lambda t: t.replace('"allow": [\n        "message"\n      ]',
                                 '"allow": ["message"], "scope": {"allow": [1]}', 1),
             "command scopes"),
        ]
        for name, relative, change, message in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.edit(relative, change)
                code, err, _ = self.run_main()
                self.assertEqual(code, 1)
                self.assertIn(message, err)

    def test_missing_page_scripts_embed_as_empty_in_their_place(self):
        present = os.path.join(self.dir, "present.js")
        with open(present, "wb") as f:
            f.write(b"window.x = 1;\n")
        code, err, out = self.run_main([os.path.join(self.dir, "absent.js"), present])
        self.assertEqual((code, err), (0, ""))
        with open(out, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('constexpr char kScript0[] =\n"";', text)
        self.assertIn('constexpr char kScript1[] =\n"window.x = 1;\\n";', text)


def png(width, height, color, rows, filters, interlace=0, depth=8, crc_ok=True):
    """A PNG with the given filter type on each row; rows are raw (unfiltered) pixel bytes."""
    channels = {2: 3, 6: 4}.get(color, 1)
    filtered, prior = b"", bytes(len(rows[0]))
    for row, kind in zip(rows, filters):
        out = bytearray()
        for i, x in enumerate(row):
            a = row[i - channels] if i >= channels else 0
            b = prior[i]
            c = prior[i - channels] if i >= channels else 0
            p = [0, a, b, (a + b) >> 1,
                 a if abs(b - c) <= abs(a - c) and abs(b - c) <= abs(a + b - 2 * c)
                 else b if abs(a - c) <= abs(a + b - 2 * c) else c][kind]
            out.append((x - p) & 0xFF)
        filtered += bytes([kind]) + out
        prior = row

    def chunk(kind, body):
        crc = zlib.crc32(kind + body) ^ (0 if crc_ok else 1)
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", crc)

    header = struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(filtered))
            + chunk(b"IEND", b""))


class PngDecoder(unittest.TestCase):
    def decode(self, data):
        with tempfile.NamedTemporaryFile(suffix=".png", delete=False) as f:
            f.write(data)
        try:
            return generate.decode_png_rgba(f.name)
        finally:
            os.unlink(f.name)

    def test_every_filter_type_in_rgba_and_rgb(self):
        width, height = 5, 5
        rgba = [bytes((x * 50 + y * 7 + k * 31) % 256 for x in range(width) for k in range(4))
                for y in range(height)]
        got = self.decode(png(width, height, 6, rgba, [0, 1, 2, 3, 4]))
        self.assertEqual(got, (width, height, b"".join(rgba)))
        rgb = [bytes(v for i, v in enumerate(r) if i % 4 != 3) for r in rgba]
        opaque = b"".join(bytes(r[i] if i % 4 != 3 else 255 for i in range(len(r))) for r in rgba)
        self.assertEqual(self.decode(png(width, height, 2, rgb, [4, 3, 2, 1, 0])),
                         (width, height, opaque))

    def test_refuses_what_it_does_not_decode(self):
        row = [bytes(8)]
        cases = {
            "interlaced": png(2, 1, 6, row, [0], interlace=1),
            "16-bit": png(1, 1, 6, row, [0], depth=16),
            "palette": png(2, 1, 3, [bytes(2)], [0]),
            "damaged": png(2, 1, 6, row, [0], crc_ok=False),
            "not a png": b"GIF89a",
        }
        for name, data in cases.items():
            with self.subTest(name), self.assertRaises(generate.ConfigError):
                self.decode(data)


def unescape_cxx(literals):
    """Reads back adjacent C++ string literals with the escapes the generator writes."""
    out = bytearray()
    for line in literals.split("\n"):
        assert line.startswith('"') and line.endswith('"'), line
        body, i = line[1:-1], 0
        while i < len(body):
            if body[i] == "\\":
                if body[i + 1] in '\\"?nt':
                    out.append({"n": 10, "t": 9}.get(body[i + 1], ord(body[i + 1])))
                    i += 2
                else:
                    out.append(int(body[i + 1:i + 4], 8))
                    i += 4
            else:
                assert body[i] != '"', line
                out.append(ord(body[i]))
                i += 1
    return bytes(out)


class CxxText(unittest.TestCase):
    def test_every_byte_survives(self):
        cases = [b"", bytes(range(256)), b'say "hi" \\ ??= ??/ )"\n\nend', "Выход ✓".encode()]
        for data in cases:
            literal = generate.cxx_text(data)
            self.assertNotIn("??", literal.replace("\\?", ""))
            self.assertEqual(unescape_cxx(literal), data)


if __name__ == "__main__":
    unittest.main()
