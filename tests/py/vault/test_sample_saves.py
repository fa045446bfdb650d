"""The sample world's saves against a private MariaDB (clusterwire.mariadb), as vault's scripts apply them: a save
names the load generation of its login and is applied only while the row is at it; a scene server of an older build
names none, and its saves are applied as they were before generations, with one line saying so. Within a generation
a save names its state order and is applied only when it is newer than the row's: in whatever order saves arrive,
the latest state stays, and one sent again is applied and counted once. Loads are keystone's and saves the scene
servers': the same requests from the other kind of peer are dropped."""

import os
import shutil
import struct
import subprocess
import sys
import unittest
from pathlib import Path

from clusterwire import body, proc
from clusterwire.schema import read_lua_opcodes
import programtest

from vault_rig import VaultRig, answer, request

SAMPLE = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3])) / "sample"
OPS = read_lua_opcodes(SAMPLE / "scripts" / "include" / "opcodes.lua")
NO_GENERATION = "save without a load generation"


GCID = (1 << 32) | 7
# The table as it was before save orders, with a row saved then: the schema file brings it up to date.
OLD_TABLE = """CREATE TABLE characters (gcid BIGINT UNSIGNED NOT NULL PRIMARY KEY, nick VARCHAR(64) NOT NULL,
  map_id INT UNSIGNED NOT NULL, x FLOAT NOT NULL, y FLOAT NOT NULL,
  created TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, saved_at TIMESTAMP NULL,
  saves INT UNSIGNED NOT NULL DEFAULT 0, loads INT UNSIGNED NOT NULL DEFAULT 0) ENGINE=InnoDB;
INSERT INTO characters (gcid, nick, map_id, x, y, saves, loads) VALUES (%d, 'bot7', 1, 3, 4, 2, 5);""" % GCID


class SampleSaveTest(programtest.ProgramTestCase):
    def rig(self, old_table=False):
        db = self.start_mariadb(database="vaultdb", username="vault", password="vault-pw")
        if old_table:
            db.execute(OLD_TABLE, database="vaultdb")
        db.execute((SAMPLE / "sql" / "characters.sql").read_text(), database="vaultdb")
        shutil.copytree(SAMPLE / "scripts", self.tmp / "scripts")
        # The world's maps (1 and 2): a save naming another is refused.
        subprocess.run([sys.executable, str(SAMPLE / "maps" / "make_maps.py"), str(self.tmp / "maps")], check=True,
                       stdout=subprocess.DEVNULL)
        rig = VaultRig(self, db=db, vault={"ScriptDir": "vault"},
                       top={"MapDataScenePath": str(self.tmp / "maps") + "/map_%u.bin"})
        keystone, _ = rig.peer()
        scene, _ = rig.peer(index=1, terrain=True)
        return db, rig, keystone, scene

    def load(self, conn, ticket=1):
        """Loads the character; answers its generation and the row's state order."""
        request(conn, OPS["B2D_LOAD_CHARACTER"], body.Writer().u64(7).string("bot7").u32(ticket).bytes(), cid=7)
        r = answer(conn, OPS["D2B_CHARACTER"]).reader()
        r.u64(), r.string(), r.u32(), r.f32(), r.f32(), r.boolean()
        generation = r.u32()
        self.assertEqual(r.u32(), ticket)
        return generation, r.u32()

    def send_save(self, conn, packet_id, fields, x, map_id=1):
        w = body.Writer().u32(map_id).f32(x).f32(5.0)
        for f in fields:
            w.u32(f)
        request(conn, OPS["M2D_SAVE_CHARACTER"], w.bytes(), cid=7, packet_id=packet_id)

    def save(self, conn, packet_id, fields, x, map_id=1):
        self.send_save(conn, packet_id, fields, x, map_id)
        a = answer(conn, OPS["D2M_SAVED"])
        self.assertEqual(a.packet_id, packet_id)
        r = a.reader()
        return r.u32(), r.boolean()

    def test_saves_with_and_without_a_load_generation(self):
        db, rig, keystone, scene = self.rig()
        generation, _ = self.load(keystone)

        cases = [
            # generation named (None: an older scene server names none), x, saves answered, superseded
            (generation, 10.0, 1, False),
            (None, 11.0, 2, False),
            (generation - 1, 99.0, 0, True),  # an earlier login's copy: never over the row
            (None, 12.0, 3, False),
        ]
        for n, (gen, x, saves, superseded) in enumerate(cases, start=1):
            with self.subTest(generation=gen, x=x):
                fields = [] if gen is None else [gen]
                self.assertEqual(self.save(scene, 200 + n, fields, x), (saves, superseded))
        rows = db.query("SELECT x, saves, loads FROM characters WHERE gcid = %d" % GCID, database="vaultdb")
        self.assertEqual(rows, [("12", "3", str(generation))])
        self.assertEqual(rig.program.count(NO_GENERATION), 1)

    def test_only_a_newer_state_order_lands_and_a_save_sent_again_counts_once(self):
        db, rig, keystone, scene = self.rig(old_table=True)
        generation, order = self.load(keystone)
        self.assertEqual((generation, order), (6, 0))      # the existing row, its order column added at 0
        cases = [
            # state order named (None: a scene server that names none), x, saves answered, superseded
            (4, 10.0, 3, False),
            (4, 10.0, 3, False),      # the same save again (its answer was lost): applied once, counted once
            (9, 20.0, 4, False),
            (6, 30.0, 0, True),       # an earlier state arriving late (a queued save, a stale copy)
            (9, 40.0, 0, True),       # another state of the same order: the first one stays
            (None, 12.0, 5, False),   # an older scene server: applied, the row keeps its order
            (9, 12.0, 5, False),
        ]
        for n, (order, x, saves, superseded) in enumerate(cases, start=1):
            with self.subTest(n=n, order=order, x=x):
                fields = [generation] + ([] if order is None else [order])
                self.assertEqual(self.save(scene, 300 + n, fields, x), (saves, superseded))
        rows = db.query("SELECT x, saves, save_order FROM characters WHERE gcid = %d" % GCID, database="vaultdb")
        self.assertEqual(rows, [("12", "5", "9")])
        # The next login counts on from the row's order.
        self.assertEqual(self.load(keystone, ticket=2), (7, 9))

    def test_a_save_naming_no_map_of_the_world_is_refused(self):
        """A row naming a map no scene server can run locks its character out: whatever sent such a save, it is
        answered not applied (count 0, not superseded) with one ERROR line naming the character, and the row
        stays where it was."""
        db, rig, keystone, scene = self.rig()
        generation, order = self.load(keystone)
        self.assertEqual(self.save(scene, 501, [generation, order + 1], 10.0, map_id=2), (1, False))
        for n, map_id in enumerate([0, 3, 4294967295], start=2):
            with self.subTest(map_id=map_id):
                self.assertEqual(self.save(scene, 500 + n, [generation, order + n], 20.0 + n, map_id=map_id),
                                 (0, False))
        rows = db.query("SELECT map_id, x, saves FROM characters WHERE gcid = %d" % GCID, database="vaultdb")
        self.assertEqual(rows, [("2", "10", "1")])
        refused = "character save refused gcid=%d" % GCID
        rig.program.wait_for(refused, 10, count=3)
        self.assertEqual(rig.program.count(refused), 3)
        self.assertEqual(rig.program.count("character save failed"), 0)
        # The next save of a map of the world lands as usual.
        self.assertEqual(self.save(scene, 509, [generation, order + 9], 30.0, map_id=1), (2, False))

    def test_loads_only_from_keystone_and_saves_only_from_scene_servers(self):
        """Another proven scene server's load would move the row to a new generation, so that the live copy's
        saves were refused; keystone's save, above all one naming no generation, would overwrite the row."""
        db, rig, keystone, scene = self.rig()
        generation, order = self.load(keystone)
        self.assertEqual(self.save(scene, 401, [generation, order + 1], 10.0), (1, False))

        other, _ = rig.peer(index=2, terrain=True)
        request(other, OPS["B2D_LOAD_CHARACTER"], body.Writer().u64(7).string("bot7").u32(9).bytes(), cid=7)
        # A save of an earlier generation changes nothing; its answer comes after whatever the load brought.
        self.assertEqual(self.save(other, 402, [generation - 1], 11.0), (0, True))
        self.assertNotIn(OPS["D2B_CHARACTER"], [p.lua_opcode for p in other.skipped])
        rig.program.wait_for("loads come from keystone only", 10)

        # Without a generation, and as the live copy would with one: neither lands, neither is answered.
        self.send_save(keystone, 403, [], 99.0)
        self.send_save(keystone, 404, [generation, order + 2], 98.0)
        self.assertEqual(self.save(scene, 405, [generation, order + 2], 12.0), (2, False))
        self.assertEqual(self.load(keystone, ticket=2), (generation + 1, order + 2))
        self.assertNotIn(OPS["D2M_SAVED"], [p.lua_opcode for p in keystone.skipped])
        rig.program.wait_for("saves come from scene servers only", 10)
        rows = db.query("SELECT x, saves FROM characters WHERE gcid = %d" % GCID, database="vaultdb")
        self.assertEqual(rows, [("12", "2")])


if __name__ == "__main__":
    unittest.main()
