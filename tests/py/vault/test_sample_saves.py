"""The sample world's saves against a private MariaDB (clusterwire.mariadb), as vault's scripts apply them: a save
names the load generation of its login and is applied only while the row is at it; a scene server of an older build
names none, and its saves are applied as they were before generations, with one line saying so."""

import os
import shutil
import struct
import unittest
from pathlib import Path

from clusterwire import body, proc
from clusterwire.schema import read_lua_opcodes

from vault_rig import VaultRig, answer, request

SAMPLE = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3])) / "sample"
OPS = read_lua_opcodes(SAMPLE / "scripts" / "include" / "opcodes.lua")
NO_GENERATION = "save without a load generation"


class SampleSaveTest(proc.ProgramTestCase):
    def test_saves_with_and_without_a_load_generation(self):
        db = self.start_mariadb(database="vaultdb", username="vault", password="vault-pw")
        db.execute((SAMPLE / "sql" / "characters.sql").read_text(), database="vaultdb")
        shutil.copytree(SAMPLE / "scripts", self.tmp / "scripts")
        rig = VaultRig(self, db=db, vault={"ScriptDir": "vault"})
        conn, _ = rig.peer()
        cid = 7
        request(conn, OPS["B2D_LOAD_CHARACTER"], body.Writer().u64(cid).string("bot7").u32(1).bytes(), cid=cid)
        r = answer(conn, OPS["D2B_CHARACTER"]).reader()
        r.u64(), r.string(), r.u32(), r.f32(), r.f32(), r.boolean()
        generation = r.u32()

        cases = [
            # generation named (None: an older scene server names none), x, saves answered, superseded
            (generation, 10.0, 1, False),
            (None, 11.0, 2, False),
            (generation - 1, 99.0, 0, True),  # an earlier login's copy: never over the row
            (None, 12.0, 3, False),
        ]
        for n, (gen, x, saves, superseded) in enumerate(cases, start=1):
            with self.subTest(generation=gen, x=x):
                w = body.Writer().u32(1).f32(x).f32(5.0)
                if gen is not None:
                    w.u32(gen)
                request(conn, OPS["M2D_SAVE_CHARACTER"], w.bytes(), cid=cid, packet_id=200 + n)
                a = answer(conn, OPS["D2M_SAVED"])
                self.assertEqual(a.packet_id, 200 + n)
                r = a.reader()
                self.assertEqual((r.u32(), r.boolean()), (saves, superseded))
        rows = db.query("SELECT x, saves, loads FROM characters WHERE gcid = %d" % ((1 << 32) | cid),
                        database="vaultdb")
        self.assertEqual(rows, [("12", "3", str(generation))])
        self.assertEqual(rig.program.count(NO_GENERATION), 1)


if __name__ == "__main__":
    unittest.main()
