"""The gateway's optional script filter: c_pkg_handler decides which game
packets reach the keystone, v2cSendPacket answers a client from a script, and a
script reload is answered with its outcome."""

import re
import shutil
import unittest

from clusterwire import body, opcodes, proc
import programtest

from harbor_rig import OWN_AID, Gateway, fixtures, is_game, quiet


class ScriptFilterTest(programtest.ProgramTestCase):
    def test_filter_passes_drops_and_answers(self):
        gw = Gateway(self, harbor={"ScriptDir": "harbor"})
        c = gw.admitted(OWN_AID, 8)
        for op in (71, 74, 75):  # 0, true and 2 all drop the packet
            c.send(op, b"dropped")
        c.send(72, b"answered by the script")
        c.send(76, b"answered through a listed prefix")
        c.send(70, b"passed")
        fwd = gw.keystone.recv_until(is_game, 5)
        self.assertEqual((fwd.lua_opcode, fwd.body), (70, b"passed"))
        self.assertTrue(quiet(gw.keystone, 0.3, is_game))
        reply = c.recv_until(73, 5)
        self.assertEqual(body.Reader(reply.body).string(), "filtered")
        listed = c.recv_until(77, 5)
        self.assertEqual(body.Reader(listed.body).string(), "listed")
        gw.keystone.send(opcodes.B2P_LUA_RELOAD, packet_id=3)
        rsp = gw.keystone.recv_until(opcodes.P2B_LUA_RELOAD_RSP, 5)
        self.assertEqual((rsp.packet_id, rsp.body), (3, b"\x00"))
        # The reloaded filter still runs.
        c.send(71, b"dropped again")
        c.send(70, b"passed again")
        self.assertEqual(gw.keystone.recv_until(is_game, 5).body, b"passed again")

    def test_script_send_is_traced_when_switched_on(self):
        scripts = self.tmp / "scripts"
        shutil.copytree(fixtures() / "scripts", scripts)
        (scripts / "include" / "DebugFlag.lua").write_text("Debug = { bDumpLuaSndPkg = 1, bPrintPkgInfo = 1 }\n")
        gw = Gateway(self, harbor={"ScriptDir": "harbor"}, top={"ScriptDir": str(scripts) + "/"})
        c = gw.admitted(OWN_AID, 8)
        c.send(72, b"answered by the script")
        self.assertEqual(body.Reader(c.recv_until(73, 5).body).string(), "filtered")
        gw.program.wait_for(re.escape("[APP_NAME] [v2cSendPacket] [LUA_SND_PKG]."), 5)


if __name__ == "__main__":
    unittest.main()
