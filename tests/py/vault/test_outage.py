"""vault while its MySQL server (clusterwire.mariadb) is killed and started again: statements of an outage
shorter than Mysql.OutageWaitSeconds wait and run once, past the bound they fail visibly and the log says so
once per worker; a transaction lost with its connection, or left open, ends with its script call; the MySQL
read time-out is a setting."""

import signal
import time
import unittest

from clusterwire import body, proc
import programtest
from vault_rig import (OP_LOSE_TRANSACTION, OP_OPEN_TRANSACTION, OP_EXEC, OP_QUERY, OP_SAVE, VaultRig, answer,
                       request, text)

WORKERS = 3
CIDS = range(1, 7)          # spread over the workers (cid mod 2 + 1, and worker 0 never)


def save(conn, n):
    request(conn, OP_SAVE, body.Writer().u32(n).bytes(), cid=CIDS[n % len(CIDS)], packet_id=n)


def query(conn, sql, packet_id, cid=1):
    request(conn, OP_QUERY, text(sql), cid=cid, packet_id=packet_id)


def collect(case, conn, saves, reads, timeout):
    """Answers of `saves` saves and `reads` reads: ({n: ok}, [(ran, value)]), in any order."""
    saved, read = {}, []
    while len(saved) < saves or len(read) < reads:
        p = conn.recv_until(lambda p: p.lua_opcode in (OP_SAVE, OP_QUERY), timeout)
        r = body.Reader(p.body)
        if p.lua_opcode == OP_SAVE:
            n = r.u32()
            case.assertNotIn(n, saved, "save %d answered twice" % n)
            saved[n] = r.u8()
        else:
            ran, has = r.u8(), r.u8()
            read.append((ran, r.string() if has else None))
    return saved, read


class OutageTest(programtest.ProgramTestCase):
    def rig(self, **mysql):
        db = self.start_mariadb(database="vaultdb", username="vault", password="vault-pw")
        return VaultRig(self, lua_threads=WORKERS, db=db, top={"Mysql": dict(db.settings(), **mysql)})

    def rows(self, rig):
        """n -> how many rows the saves of n left."""
        return {int(n): int(c) for n, c in rig.db.query("SELECT n, COUNT(*) FROM seq GROUP BY n", database="vaultdb")}

    def test_short_outage_loses_nothing(self):
        rig = self.rig(OutageWaitSeconds=60)
        a, sid = rig.peer()
        for n in range(30):
            save(a, n)
        saved, _ = collect(self, a, 30, 0, 20)
        self.assertEqual(set(saved.values()), {1})
        # The server dies while the workers' connections are idle; saves and reads (a login's query) keep
        # coming while it is down, and wait.
        rig.db.kill()
        for n in range(30, 60):
            save(a, n)
        for cid in CIDS:
            query(a, "SELECT COUNT(*) FROM counter", 100 + cid, cid=cid)
        rig.program.wait_for("MySQL connection lost", 20)
        rig.db.start()
        saved, read = collect(self, a, 30, len(CIDS), 60)
        self.assertEqual(sorted(saved), list(range(30, 60)))
        self.assertEqual(set(saved.values()), {1}, "a save failed")
        self.assertEqual(read, [(1, "1")] * len(CIDS))
        # Each save is in MySQL exactly once.
        self.assertEqual(self.rows(rig), {n: 1 for n in range(60)})
        logs = rig.program.logs()
        self.assertNotIn("past the outage bound", logs)
        self.assertIn("MySQL connection back after", logs)

    def test_outage_past_the_bound_fails_visibly_then_recovers(self):
        rig = self.rig(OutageWaitSeconds=3, ReadTimeoutSeconds=1)
        a, sid = rig.peer()
        # The read time-out is a setting: a statement slower than it fails (and the read, repeated once, too).
        query(a, "SELECT SLEEP(4)", 1)
        self.assertEqual(collect(self, a, 0, 1, 30)[1], [(0, None)])
        query(a, "SELECT 7", 2)
        self.assertEqual(collect(self, a, 0, 1, 30)[1], [(1, "7")])

        rig.db.kill()
        for n in range(20):
            save(a, n)
        for cid in CIDS:
            query(a, "SELECT COUNT(*) FROM counter", 100 + cid, cid=cid)
        saved, read = collect(self, a, 20, len(CIDS), 60)
        # Every request is answered, as a failure.
        self.assertEqual(saved, {n: 0 for n in range(20)})
        self.assertEqual(read, [(0, None)] * len(CIDS))
        # Said once per worker that waited, not once per statement.
        rig.program.wait_for("past the outage bound", 10)
        self.assertLessEqual(rig.program.count("past the outage bound"), WORKERS)

        rig.db.start()
        # Past the bound a worker tries the server again every 2 s: probe each worker until it is back.
        for cid in (1, 2):
            for attempt in range(100):
                query(a, "SELECT 1", 200 + attempt, cid=cid)
                if collect(self, a, 0, 1, 30)[1] == [(1, "1")]:
                    break
                time.sleep(0.1)
            else:
                self.fail("worker of cid %d did not reconnect" % cid)
        for n in range(20, 40):
            save(a, n)
        saved, _ = collect(self, a, 20, 0, 30)
        self.assertEqual(saved, {n: 1 for n in range(20, 40)})
        self.assertEqual(self.rows(rig), {n: 1 for n in range(20, 40)})
        rig.program.wait_for(r"MySQL connection back after \d+ ms \(\d+ failed tries, \d+ statements failed", 5)

    def test_a_stop_during_an_outage_answers_what_waits_as_failed_and_exits(self):
        rig = self.rig(OutageWaitSeconds=60)
        a, sid = rig.peer()
        rig.db.kill()
        for n in range(12):
            save(a, n)
        rig.program.wait_for("MySQL connection lost", 20)
        # The bound is far off: the stop, not the bound, ends the wait. Each save is answered, as failed.
        rig.program.send_signal(signal.SIGINT)
        saved, _ = collect(self, a, 12, 0, 30)
        self.assertEqual(saved, {n: 0 for n in range(12)})
        self.assertEqual(rig.program.wait(30), 0)
        self.assertIn("the program is stopping", rig.program.logs())
        rig.db.start()
        self.assertEqual(self.rows(rig), {})

    def test_a_transaction_never_outlives_its_script_call(self):
        rig = self.rig()
        a, sid = rig.peer()
        # Lost midway, no COMMIT or ROLLBACK: what follows in the call is refused, the next call runs.
        request(a, OP_LOSE_TRANSACTION, b"", cid=4, packet_id=1)
        self.assertEqual(answer(a, OP_LOSE_TRANSACTION, 30).body, b"\x00")
        request(a, OP_EXEC, text("INSERT INTO kv (v) VALUES ('next call')"), cid=4, packet_id=2)
        self.assertEqual(answer(a, OP_EXEC, 30).body, b"\x01")
        # Left open: rolled back, so the next call's statement is committed on its own.
        request(a, OP_OPEN_TRANSACTION, b"", cid=4, packet_id=3)
        self.assertEqual(answer(a, OP_OPEN_TRANSACTION, 30).body, b"\x01")
        request(a, OP_EXEC, text("INSERT INTO kv (v) VALUES ('after open')"), cid=4, packet_id=4)
        self.assertEqual(answer(a, OP_EXEC, 30).body, b"\x01")
        rows = [v for (v,) in rig.db.query("SELECT v FROM kv ORDER BY id", database="vaultdb")]
        self.assertEqual(rows, ["next call", "after open"])
        rig.program.wait_for("a script call ended inside a transaction lost with its connection", 5)
        rig.program.wait_for("a script call ended with its transaction open: rolled back", 5)


if __name__ == "__main__":
    unittest.main()
