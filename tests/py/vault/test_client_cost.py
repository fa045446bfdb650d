"""What clients can make vault do: a latency probe writes a limited line however many come (each is still
answered), and the sample world stores a nick the client chose as it was sent, through the escape of the
connection, also when the server runs with NO_BACKSLASH_ESCAPES (a private clusterwire.mariadb)."""

import os
import shutil
import unittest
from pathlib import Path

from clusterwire import body, opcodes, proc
from clusterwire.schema import read_lua_opcodes
import programtest

from vault_rig import VaultRig, answer, request

SAMPLE = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3])) / "sample"
OPS = read_lua_opcodes(SAMPLE / "scripts" / "include" / "opcodes.lua")
LIMIT_LINES = 10  # the shipped Log.LimitLines


class ProbeLinesTest(programtest.ProgramTestCase):
    def test_probes_write_a_limited_line_and_are_all_answered(self):
        # One window for the whole test: the count below is then exact.
        rig = VaultRig(self, top={"Log": {"Path": str(self.tmp / "log" / "vault"), "Level": 0,
                                          "LimitSeconds": 3600}})
        conn, _ = rig.peer()
        probes = 60
        for n in range(probes):
            conn.send(opcodes.MSG_DO_MONITOR, body.Writer().u64(n).bytes(), packet_id=8800 + n)
        for _ in range(probes):
            conn.recv_until(opcodes.MSG_DO_MONITOR, 5)
        # The probe's own line (the frame's "End handle packet" lines are limited on their own).
        self.assertEqual(rig.program.count(r"\]\s+packid=88\d\d$"), LIMIT_LINES)


class SampleNickTest(programtest.ProgramTestCase):
    def test_nicks_are_stored_as_sent_without_backslash_escapes(self):
        db = self.start_mariadb(database="vaultdb", username="vault", password="vault-pw")
        db.execute((SAMPLE / "sql" / "characters.sql").read_text(), database="vaultdb")
        db.execute("SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES')")
        shutil.copytree(SAMPLE / "scripts", self.tmp / "scripts")
        rig = VaultRig(self, db=db, vault={"ScriptDir": "vault"})
        conn, _ = rig.peer()
        nicks = ["it's", "back\\slash", "quote\\'s", "x'); DELETE FROM characters; -- ", "\\"]
        for cid, nick in enumerate(nicks, start=1):
            with self.subTest(nick=nick):
                payload = body.Writer().u64(cid).string(nick).u32(cid).bytes()
                request(conn, OPS["B2D_LOAD_CHARACTER"], payload, cid=cid, packet_id=100 + cid)
                r = answer(conn, OPS["D2B_CHARACTER"]).reader()
                self.assertEqual((r.u64(), r.string()), (cid, nick))
                rows = db.query("SELECT nick FROM characters WHERE gcid = %d" % ((1 << 32) | cid), database="vaultdb")
                self.assertEqual(rows, [(nick,)])
        self.assertEqual(len(db.query("SELECT gcid FROM characters", database="vaultdb")), len(nicks))


if __name__ == "__main__":
    unittest.main()
