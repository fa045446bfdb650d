"""vault's MySQL connections and account-service requests leave from LocalAddress, like its peer links: a MySQL
account made for vault's own address only admits it (a private clusterwire.mariadb)."""

import unittest

from clusterwire import body, proc
import programtest

from vault_rig import OP_GOLD, OP_GOLD_RESULT, VaultRig, answer, request

OWN_ADDRESS = "127.0.0.5"


class LocalAddressTest(programtest.ProgramTestCase):
    def test_mysql_connections_leave_from_local_address(self):
        db = self.start_mariadb(database="vaultdb", username="vault", password="vault-pw")
        # An account for vault's address alone; the server resolves no names, so the address is matched.
        db.execute("CREATE USER 'bound'@'%s' IDENTIFIED BY 'bound-pw'; GRANT ALL PRIVILEGES ON vaultdb.* TO "
                   "'bound'@'%s'; FLUSH PRIVILEGES;" % (OWN_ADDRESS, OWN_ADDRESS), database=None)
        mysql = dict(db.settings(), username="bound", password="bound-pw")
        rig = VaultRig(self, db=db, top={"LocalAddress": OWN_ADDRESS, "Mysql": mysql})
        hosts = [row[0] for row in db.query("SELECT host FROM information_schema.processlist WHERE user = 'bound'",
                                            database=None)]
        self.assertTrue(hosts, "vault's workers hold their connections")
        self.assertTrue(all(h.startswith(OWN_ADDRESS + ":") for h in hosts), hosts)
        self.assertNotIn("can not connect to mysql", rig.program.logs())
        # An account-service request leaves from there too.
        conn, _ = rig.peer()
        request(conn, OP_GOLD, body.Writer().u8(1).i32(10).string("").bytes(), cid=5, packet_id=11)
        answer(conn, OP_GOLD_RESULT, 40)
        self.assertEqual([r.peer for r in rig.service.requests], [OWN_ADDRESS])


if __name__ == "__main__":
    unittest.main()
