"""tools/admin against a keystone played by clusterwire, and the administration bodies against hand-written bytes."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

from clusterwire import admin, opcodes
from clusterwire.body import Reader, Writer
from clusterwire.link import LinkListener, LinkPacket, PeerClosed
from clusterwire.proc import free_port

TOOL = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3])) / "tools" / "admin"
TOKEN = "Tk4mQzRw8pLxVb2n!e"
INDEX = 3


class FakeKeystone:
    """Answers a tool the way keystone's command port does; terrains 2 and 5
    registered; `silent` tiers never answer a reload; the `failing` scene
    servers (ids) and tiers (names) answer a script reload as failed, and a
    failing vault its configuration reload too (the others answer that one
    before they reload, so never as failed); with
    `allow`, a tool from another address is closed at once (as
    Keystone.CommanderAllowIPs does)."""

    def __init__(self, silent=(), failing=(), allow=None):
        self.silent = set(silent)
        self.failing = set(failing)
        self.allow = allow
        self.listener = LinkListener()
        self.port = self.listener.port
        self.requests = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.listener.close()
        self.thread.join(5)

    def _answer(self, conn, opcode, body, uid=0):
        conn.send(opcode, body, packet_id=INDEX, uid=uid)

    def _serve(self):
        conn = self.listener.accept(10)
        registered = False
        if self.allow and conn.sock.getpeername()[0] not in self.allow:
            conn.close()
            return
        with conn:
            while True:
                try:
                    p = conn.recv(10)
                except (PeerClosed, TimeoutError):
                    return
                self.requests.append(p)
                if p.opcode == opcodes.CM2B_REGISTER:
                    ok = Reader(p.body).string() == TOKEN
                    registered = registered or ok
                    self._answer(conn, p.opcode, Writer().u8(0).u32(INDEX).bytes() if ok else b"\x01")
                elif not registered:
                    continue
                elif p.opcode == opcodes.CM2B_GET_MAP_LIST:
                    w = Writer().u8(0).u8(2).u16(2).string("127.0.0.1").u16(5).string("10.0.0.5")
                    self._answer(conn, p.opcode, w.string("127.0.0.9").bytes())
                elif p.opcode == opcodes.CM2B_GET_ONLINE_INFO:
                    report = "terrain 2\n\tscene_id=1, line_id=1, num:3\ntotal:3, cache total:3\n\nall total:3\n"
                    self._answer(conn, p.opcode, p.body + Writer().string(report).bytes())
                elif p.opcode in (opcodes.CM2B_LUA_RELOAD, opcodes.CM2B_CFG_RELOAD):
                    self._reload(conn, p)
                elif p.opcode == opcodes.CLIENT_KICKPLAYER_BY_GM and p.uid == (1 << 32) | 77:
                    self._answer(conn, p.opcode, p.body, uid=(1 << 32) | 7)

    def _reload(self, conn, p):
        scripts = p.opcode == opcodes.CM2B_LUA_RELOAD
        k, t, v, h = p.body

        def answer(tier):
            return b"\x01" if (scripts or tier == "vault") and tier in self.failing else b"\x00"

        if k and "keystone" not in self.silent:
            self._answer(conn, p.opcode, answer("keystone"))
        if t and "terrain" not in self.silent:
            for tid in (2, 5):
                op = opcodes.M2B_LUA_RELOAD_RSP if scripts else opcodes.M2B_CFG_RELOAD_RSP
                result = (1 if tid in self.failing else 0) if scripts else 1
                self._answer(conn, op, Writer().u8(result).i16(tid).bytes())
        if v and "vault" not in self.silent:
            self._answer(conn, opcodes.D2B_LUA_RELOAD_RSP if scripts else opcodes.D2B_CFG_RELOAD_RSP, answer("vault"))
        if h and "harbor" not in self.silent:
            self._answer(conn, opcodes.P2B_LUA_RELOAD_RSP if scripts else opcodes.P2B_CFG_RELOAD_RSP, answer("harbor"))


def run_tool(port, *args, token=TOKEN):
    env = dict(os.environ, CLUSTER_ADMIN_TOKEN=token, CLUSTER_RUN_DIR="/nonexistent")
    return subprocess.run([sys.executable, str(TOOL), "--port", str(port), "--timeout", "2"] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True, timeout=30)


class ToolAgainstFakeKeystone(unittest.TestCase):
    def tmp(self):
        path = tempfile.mkdtemp(prefix="cw-admin-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def start(self, **kwargs):
        ks = FakeKeystone(**kwargs)
        self.addCleanup(ks.close)
        return ks

    def test_commands_print_what_keystone_answers(self):
        cases = [
            (["register"], "registered as tool 3"),
            (["maps"], "terrain 2 at 127.0.0.1\nterrain 5 at 10.0.0.5\nvault at 127.0.0.9"),
            (["online"], "all total:3"),
            (["online"], "cache total = keystone's running count"),
            (["kick", "0x10000004d", "--reason", "bye"], "kicked player 1.7"),
        ]
        for argv, expected in cases:
            with self.subTest(argv=argv):
                ks = self.start()
                res = run_tool(ks.port, *argv)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertIn(expected, res.stdout)
                self.assertNotIn(TOKEN, res.stdout + res.stderr)

    def test_the_stop_steps_grep_finds_only_the_total(self):
        # docs/hosts.md's stop step waits for the total of `online` through the grep it gives: the report's last
        # line, not the legend that explains it.
        doc = (Path(TOOL).resolve().parents[1] / "docs" / "hosts.md").read_text()
        pattern, = re.findall(r"admin online \| grep '([^']+)'`", " ".join(doc.split()))
        res = run_tool(self.start().port, "online")
        self.assertEqual([line for line in res.stdout.splitlines() if re.search(pattern, line)], ["all total:3"])

    def test_kick_sends_the_character_key_and_the_reason(self):
        ks = self.start()
        run_tool(ks.port, "kick", str((1 << 32) | 77), "--reason", "cheating")
        kick = [p for p in ks.requests if p.opcode == opcodes.CLIENT_KICKPLAYER_BY_GM][0]
        self.assertEqual((kick.aid, kick.cid), (1, 77))
        self.assertEqual(Reader(kick.body).string(), "cheating")

    def test_unknown_character_is_reported_and_fails(self):
        ks = self.start()
        res = run_tool(ks.port, "kick", "12345")
        self.assertEqual(res.returncode, 1)
        self.assertIn("no player with character key 12345", res.stdout)

    def test_held_names_the_characters_keystone_holds_in_batches(self):
        # keystone answers a kick only for a character it holds, and with the player key, not the character's.
        ks = self.start()
        keys = [(1 << 32) | n for n in (75, 76, 77, 78)]
        with admin.AdminClient.connect("127.0.0.1", ks.port, 5.0) as c:
            c.register(TOKEN)
            self.assertEqual(c.held(keys, 5.0, batch=3), {(1 << 32) | 77})
        self.assertEqual([p.uid for p in ks.requests if p.opcode == opcodes.CLIENT_KICKPLAYER_BY_GM], keys)

    def test_wrong_token_is_refused_and_not_echoed(self):
        ks = self.start()
        res = run_tool(ks.port, "online", token="wrong-token-0000!x")
        self.assertEqual(res.returncode, 1)
        self.assertIn("refused the token", res.stderr)
        self.assertNotIn("wrong-token", res.stdout + res.stderr)

    def test_reload_lists_every_tier_and_names_the_silent_ones(self):
        cases = [
            # kind, flags, silent tiers, failing scene servers or tiers, exit code, lines on standard output, on error
            ("scripts", "1,1,1,1", (), (), 0, ["keystone answered 0 (ok)", "terrain 2 answered 0 (ok)",
                                               "terrain 5 answered 0", "vault answered 0", "harbor answered 0"], []),
            ("config", "1,1,1,1", (), (), 0, ["keystone answered 0 (taken up)", "terrain 2 answered 1 (taken up)",
                                              "vault answered 0 (ok)", "harbor answered 0 (taken up)"], []),
            # vault reloads its configuration at once: its 1 is a failure, where a scene server's is not.
            ("config", "1,1,1,1", (), ("keystone", "vault", "harbor"), 1,
             ["keystone answered 0 (taken up)", "terrain 5 answered 1 (taken up)", "vault answered 1 (FAILED)",
              "harbor answered 0 (taken up)"], ["config reload failed on vault"]),
            ("scripts", "0,1,0,1", (), (), 0, ["terrain 5 answered 0", "harbor answered 0"], []),
            ("scripts", "1,1,1,1", ("vault",), (), 1, ["keystone answered 0", "vault did not answer"],
             ["no answer from vault"]),
            ("scripts", "1,1,1,1", (), (5,), 1, ["terrain 2 answered 0 (ok)", "terrain 5 answered 1 (FAILED)"],
             ["scripts reload failed on terrain 5"]),
            ("scripts", "1,1,1,1", (), ("keystone", "vault"), 1,
             ["keystone answered 1 (FAILED)", "vault answered 1 (FAILED)", "harbor answered 0 (ok)"],
             ["scripts reload failed on keystone, vault"]),
        ]
        for kind, flags, silent, failing, code, lines, errors in cases:
            with self.subTest(kind=kind, flags=flags, silent=silent, failing=failing):
                ks = self.start(silent=silent, failing=failing)
                res = run_tool(ks.port, "reload", kind, "--flags", flags)
                self.assertEqual(res.returncode, code, res.stdout + res.stderr)
                for line in lines:
                    self.assertIn(line, res.stdout)
                for line in errors:
                    self.assertIn(line, res.stderr)
                request = [p for p in ks.requests if p.opcode in (4011, 4035)][0]
                self.assertEqual(request.opcode, 4011 if kind == "scripts" else 4035)
                self.assertEqual(list(request.body), [int(f) for f in flags.split(",")])

    def test_no_cluster_says_how_to_start_one(self):
        cases = [
            # arguments, exit code, words on standard error
            (["--cluster", "/nonexistent/run"], 2, ["no cluster.json in /nonexistent/run (no such folder)",
                                                    "scripts/run.sh"]),
            (["--port", str(free_port())], 2, ["cannot reach keystone", "is the cluster running"]),
        ]
        for argv, code, words in cases:
            with self.subTest(argv=argv):
                res = subprocess.run([sys.executable, str(TOOL)] + argv + ["online"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, timeout=30,
                                     env=dict(os.environ, CLUSTER_ADMIN_TOKEN=TOKEN))
                self.assertEqual(res.returncode, code, res.stderr)
                for w in words:
                    self.assertIn(w, res.stderr)

    def test_a_port_that_stays_silent_or_hangs_up_is_a_connection_error_in_one_line(self):
        cases = [
            # what the port does once connected, words on standard error
            ("silent", ["no answer from 127.0.0.1:", "command port"]),
            ("hangs up", ["closed the connection", "Keystone.CommanderAllowIPs"]),
        ]
        for what, words in cases:
            with self.subTest(what=what):
                listener = socket.socket()
                self.addCleanup(listener.close)
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                taken = []

                def serve():
                    conn, _ = listener.accept()
                    taken.append(conn)
                    if what == "hangs up":
                        conn.close()
                threading.Thread(target=serve, daemon=True).start()
                res = run_tool(listener.getsockname()[1], "online")
                for conn in taken:
                    conn.close()
                self.assertEqual(res.returncode, 2, res.stderr)
                self.assertEqual(len(res.stderr.splitlines()), 1, res.stderr)
                for w in words:
                    self.assertIn(w, res.stderr)

    def test_the_tool_connects_from_the_source_address(self):
        # On a host with several addresses keystone admits the tool only from the one its allow list names.
        run_dir = Path(self.tmp()) / "admin"
        run_dir.mkdir()
        cases = [  # arguments, the tools host in cluster.json, exit code
            (["--source", "127.0.0.5"], None, 0),
            ([], "127.0.0.5", 0),                                  # configure's tools host
            (["--source", "127.0.0.6"], "127.0.0.5", 2),           # the option wins, and is refused here
            ([], None, 2),
        ]
        for argv, tools, code in cases:
            with self.subTest(argv=argv, tools=tools):
                ks = self.start(allow={"127.0.0.5"})
                (run_dir / "cluster.json").write_text(json.dumps({
                    "addresses": {"keystone": "127.0.0.1", **({"tools": tools} if tools else {})},
                    "ports": {"commander": ks.port}}))
                res = run_tool(ks.port, "--cluster", str(run_dir), *argv, "register")
                self.assertEqual(res.returncode, code, res.stdout + res.stderr)
                if code == 0:
                    self.assertIn("registered as tool 3", res.stdout)
                else:
                    self.assertIn("Keystone.CommanderAllowIPs", res.stderr)

    def test_a_bad_run_dir_or_source_is_one_line(self):
        tmp = Path(self.tmp())
        damaged = tmp / "damaged"
        damaged.mkdir()
        (damaged / "cluster.json").write_text("[1, 2")
        edited = tmp / "edited"
        edited.mkdir()
        (edited / "cluster.json").write_text('{"ports": [1, 2]}')
        (tmp / "a-file").write_text("")
        cases = [  # arguments, words of the one line
            (["--cluster", str(tmp / "a-file")], ["is a file, not a run dir"]),
            (["--cluster", str(damaged)], ["cluster.json is damaged", "start the cluster again"]),
            (["--cluster", str(edited)], ["cluster.json is damaged (ports is not a JSON object)"]),
            (["--port", str(free_port()), "--source", "192.0.2.1"], ["cannot connect from 192.0.2.1", "--source"]),
        ]
        for argv, words in cases:
            with self.subTest(argv=argv):
                res = subprocess.run([sys.executable, str(TOOL)] + argv + ["online"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, timeout=30,
                                     env=dict(os.environ, CLUSTER_ADMIN_TOKEN=TOKEN))
                self.assertEqual(res.returncode, 2, res.stderr)
                self.assertEqual(len(res.stderr.splitlines()), 1, res.stderr)
                for w in words:
                    self.assertIn(w, res.stderr)

    def test_no_token_anywhere_is_a_usage_error(self):
        env = dict(os.environ, CLUSTER_RUN_DIR="/nonexistent")
        env.pop("CLUSTER_ADMIN_TOKEN", None)
        res = subprocess.run([sys.executable, str(TOOL), "--port", "1", "online"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env, text=True, timeout=30)
        self.assertNotEqual(res.returncode, 0)
        self.assertIn("no token", res.stderr)


class AdminBodies(unittest.TestCase):
    def test_reload_body_is_always_four_bytes(self):
        self.assertEqual(admin.reload_body([1, 0, 1, 0]), b"\x01\x00\x01\x00")
        self.assertEqual(admin.reload_body([True, 5, 0, 0]), b"\x01\x01\x00\x00")
        with self.assertRaises(ValueError):
            admin.reload_body([1, 1, 1])

    def test_map_list_from_hand_written_bytes(self):
        body = bytes([0, 2, 2, 0, 3]) + b"a.b" + bytes([5, 0, 1]) + b"c" + bytes([2]) + b"vv"
        self.assertEqual(admin.read_map_list(body), ([(2, "a.b"), (5, "c")], "vv"))

    def test_reload_answers_by_opcode(self):
        cases = [
            (4011, b"\x00", ("keystone", "scripts", 0, None)),
            (4012, b"\x01\xfe\xff", ("terrain", "scripts", 1, -2)),
            (4036, b"\x01\x07\x00", ("terrain", "config", 1, 7)),
            (4037, b"\x00", ("vault", "config", 0, None)),
            (4038, b"\x00", ("harbor", "config", 0, None)),
            (4039, b"\x00", ("harbor", "scripts", 0, None)),
        ]
        for opcode, body, want in cases:
            a = admin.read_reload_answer(LinkPacket(opcode=opcode, body=body))
            self.assertEqual((a.tier, a.kind, a.result, a.terrain_id), want)
        self.assertIsNone(admin.read_reload_answer(LinkPacket(opcode=4030, body=b"")))

    def test_expected_answers_follow_the_flags(self):
        self.assertEqual(admin.expected_reload_answers("scripts", [1, 1, 1, 1], [5, 2], harbor_has_scripts=False),
                         [("keystone", None), ("terrain", 2), ("terrain", 5), ("vault", None)])
        self.assertEqual(admin.expected_reload_answers("config", [0, 0, 0, 1], [2], harbor_has_scripts=False),
                         [("harbor", None)])

    def test_online_total(self):
        self.assertEqual(admin.online_total("terrain 1\ntotal:0, cache total:0\n\nall total:12\n"), 12)
        self.assertIsNone(admin.online_total("no report"))


if __name__ == "__main__":
    unittest.main()
