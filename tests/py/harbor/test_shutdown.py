"""Start-up failures and the orderly shutdown of the gateway: the notice to
logged-in clients, the logout span to the keystone, closing of every client
connection and the exit."""

import signal
import struct
import threading
import time
import unittest

from clusterwire import body, client, link, opcodes, proc
import programtest

from harbor_rig import OWN_AID, Gateway, fixtures

CLIENT_NOTIFY_LOGOUT = 5


class ShutdownTest(programtest.ProgramTestCase):
    def test_notice_then_close_then_exit(self):
        # A negative notice time is clamped to one second.
        gw = Gateway(self, harbor={"ClientLogoutDelay": -5}, top={"MaxOnlinePlayerNum": 1})
        online = gw.admitted(OWN_AID, 1)
        waiting = gw.client()
        self.assertEqual(waiting.register(OWN_AID, 2), client.RET_MAXPLAYERNUM)
        stranger = gw.client()
        self.assertEqual(stranger.ping().code, client.CLIENT_PING)
        started = time.monotonic()
        gw.program.send_signal(signal.SIGINT)
        gw.program.send_signal(signal.SIGINT)  # a second request changes nothing
        notice = online.recv_until(CLIENT_NOTIFY_LOGOUT, 5)
        self.assertEqual(body.Reader(notice.body).u32(), 1000)
        span = gw.keystone.recv_until(opcodes.P2B_UPDATE_LOGOUT_SPAN, 5)
        self.assertEqual(span.body, struct.pack("<I", 0))
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        for conn in (online, waiting, stranger):
            conn.expect_closed(5)
        logout = gw.keystone.recv_until(opcodes.MSG_LOGOUT, 5)
        self.assertEqual(logout.uid, link.make_uid(OWN_AID, 1))
        self.assertEqual(gw.program.wait(30), 0)
        self.assertEqual(gw.program.count("send P2B_UPDATE_LOGOUT_SPAN packet to base servers"), 1)

    def test_with_nobody_bound_or_waiting_the_stop_gives_no_notice_time(self):
        # The notice time is for players; with none a stop would wait a minute for nobody.
        gw = Gateway(self, harbor={"ClientLogoutDelay": 60})
        stranger = gw.client()
        self.assertEqual(stranger.ping().code, client.CLIENT_PING)
        gw.program.send_signal(signal.SIGINT)
        span = gw.keystone.recv_until(opcodes.P2B_UPDATE_LOGOUT_SPAN, 10)
        self.assertEqual(span.body, struct.pack("<I", 0))
        stranger.expect_closed(5)
        self.assertEqual(gw.program.wait(30), 0)
        self.assertEqual(gw.program.count("m_delaySecond"), 0)
        self.assertEqual(gw.program.count("no client bound or waiting: the client side stops at once"), 1)


class StartupFailureTest(programtest.ProgramTestCase):
    def test_invalid_start_up_settings_exit_non_zero(self):
        listener = link.LinkListener()
        self.addCleanup(listener.close)
        base = {
            "ARENA_ID": OWN_AID,
            "ScriptDir": str(fixtures() / "scripts") + "/",
            "InternalNetThreadNum": 1,
            "Keystones": [{"Host": "127.0.0.1", "ProxyPort": str(listener.port)}],
            "Reconnect": {"TimeSpan": 200, "Count": 1},
        }
        cases = [
            ("no area id", {"ARENA_ID": 0, "ClientNetThreadNum": 1}, "bad setting ARENA_ID: 0 is out of range"),
            ("no client threads", {"ClientNetThreadNum": "0", "Harbor": {"Port": 1}},
             "bad setting ClientNetThreadNum: 0 is out of range"),
            ("absurd client threads", {"ClientNetThreadNum": 100000, "Harbor": {"Port": 1}},
             "bad setting ClientNetThreadNum: 100000 is out of range"),
            ("bad scramble key", {"ClientNetThreadNum": 1, "Harbor": {"Port": 1, "EncyptKey": "00ff"}},
             "Harbor.EncyptKey"),
            ("ticket key too short", {"ClientNetThreadNum": 1, "Harbor": {"Port": 1, "TicketKey": "k" * 31}},
             "Harbor.TicketKey must be at least 32 characters, got 31"),
            ("negative ticket life", {"ClientNetThreadNum": 1, "Harbor": {"Port": 1, "TicketMaxLifeSeconds": -1}},
             "Harbor.TicketMaxLifeSeconds must be at least 1"),
            ("script lacks an entry point",
             {"ClientNetThreadNum": 1, "Harbor": {"Port": 1, "ScriptDir": "harbor_nodisconnect"}},
             "lack the entry point c_disconnect_handler"),
            ("no address to leave from", {"ClientNetThreadNum": 1, "LocalAddress": "300.1.1.1"},
             'bad setting LocalAddress: "300.1.1.1" is not an IPv4 address'),
        ]
        for name, extra, line in cases:
            with self.subTest(name):
                run = self.tmp_dir(name.replace(" ", "_"))
                config = dict(base, Log={"Path": str(run / "log" / "harbor"), "Level": 0})
                config.update(extra)
                (run / "log").mkdir(exist_ok=True)
                path = proc.write_lua_config(run / "harbor.lua", config)
                program = self.start([proc.binary("harbor"), path], cwd=run, log_dir=run, name="harbor_" + run.name)
                self.assertNotEqual(program.wait(20), 0)
                self.assertIn(line, program.stdout() + program.logs())

    def refused_by_keystone(self, gw):
        """keystone takes each registration of the gateway and closes the link unanswered; answers an event set
        at the first registration (the gateway holds its client port by then)."""
        done, registered = threading.Event(), threading.Event()
        self.addCleanup(done.set)

        def refuse():
            while not done.is_set():
                try:
                    conn = gw.listener.accept(0.2)
                    conn.recv_until(opcodes.P2B_REGISTER, 5)
                    registered.set()
                    conn.close()
                except (TimeoutError, OSError):
                    continue
        threading.Thread(target=refuse, daemon=True).start()
        return registered

    def test_a_taken_client_port_ends_the_start_at_once_whatever_keystone_answers(self):
        # It was found only once keystone accepted the gateway: refused by keystone, the gateway retried for
        # ever with its port taken. The second case is a gateway that itself only holds the port (two sockets
        # that are only bound share a port under address reuse): the second one passed its hold.
        blocker = link.LinkListener()
        self.addCleanup(blocker.close)
        first = Gateway(self, wait_keystone=False)
        self.assertTrue(self.refused_by_keystone(first).wait(20), first.program.logs()[-3000:])
        for what, port in (("a listener", blocker.port), ("a gateway holding it", first.client_port)):
            with self.subTest(what):
                earlier = len(first.program.stderr())      # the gateways of a case share their output files
                gw = Gateway(self, harbor={"Port": port}, wait_keystone=False)
                self.refused_by_keystone(gw)
                self.assertEqual(gw.program.wait(10), 2, gw.program.logs()[-3000:])
                lines = [line for line in gw.program.stderr()[earlier:].splitlines() if line.strip()]
                self.assertEqual(lines, ["bad setting Harbor.Port: cannot listen on 0.0.0.0:%d: Address already in "
                                         "use; it needs a port no other process on this host listens on" % port])
                self.assertRegex(gw.program.stdout(), r"Bind unsuccessful on port %d iErr:\d+" % port)
        self.assertTrue(first.program.running)


if __name__ == "__main__":
    unittest.main()
