"""A started vault with a private MariaDB (clusterwire.mariadb), the account-service stand-in and peers
played by clusterwire.link. Test tables: kv, seq, counter, shutdown_log."""

import os
import shutil
import time
from pathlib import Path

from clusterwire import body, link, messages, opcodes, proc

TOKEN = "tok-SECRET-4711"
OP_EXEC, OP_QUERY, OP_PUT, OP_SEQ, OP_GOLD, OP_GOLD_RESULT, OP_VERSION, OP_SLOW = 901, 902, 903, 904, 905, 906, 907, 908
OP_SLOW_SEQ = 909
OP_CONNECT = 912
OP_SAVE, OP_LOSE_TRANSACTION, OP_OPEN_TRANSACTION = 913, 914, 915

TABLES = [
    "CREATE TABLE kv (id INT PRIMARY KEY AUTO_INCREMENT, v VARCHAR(200) CHARACTER SET utf8mb4)",
    "CREATE TABLE seq (id INT PRIMARY KEY AUTO_INCREMENT, cid INT UNSIGNED, n INT, worker INT)",
    "CREATE TABLE counter (id INT PRIMARY KEY, n INT)",
    "INSERT INTO counter VALUES (1, 0)",
    "CREATE TABLE shutdown_log (worker INT)",
]


def fixtures():
    return Path(os.environ.get("CLUSTER_TEST_FIXTURES", Path(__file__).resolve().parents[2] / "fixtures"))


class VaultRig:
    def __init__(self, case, lua_threads=3, region_threads=2, vault=None, top=None, db=None, service=None,
                 wait=True):
        self.case = case
        self.db = db or case.start_mariadb(database="vaultdb", username="vault", password="vault-pw")
        for sql in TABLES:
            self.db.execute(sql, database="vaultdb")
        self.service = service or case.start_account_service()
        self.scripts = case.tmp / "scripts"
        if not self.scripts.exists():
            shutil.copytree(fixtures() / "vault" / "scripts", self.scripts)
        self.port = proc.free_port()
        section = {"Port": self.port, "ScriptDir": "dbserver"}
        section.update(vault or {})
        config = {
            "ARENA_ID": 1,
            "ClusterSecret": messages.CLUSTER_SECRET,
            "ScriptDir": str(self.scripts) + "/",
            "InternalNetThreadNum": 1,
            "ClientNetThreadNum": 1,
            "ProcessWaitTime": 10,
            "LuaThreadCount": lua_threads,
            "RegionThreadCount": region_threads,
            "RegionServerDomain": self.service.url + "region",
            "RegionServerDomainAddGold": self.service.url + "addgold",
            "RegionServerToken": TOKEN,
            "Mysql": self.db.settings(),
            "Log": {"Path": str(case.tmp / "log" / "vault"), "Level": 0},
            "Vault": section,
        }
        config.update(top or {})
        (case.tmp / "log").mkdir(parents=True, exist_ok=True)
        self.config = config
        self.config_path = proc.write_lua_config(case.tmp / "vault.lua", config)
        self.program = case.start([proc.binary("vault"), self.config_path], log_dir=case.tmp / "log")
        if wait:
            self.program.wait_port(self.port, 60)

    def rewrite_config(self, **changes):
        self.config.update(changes)
        proc.write_lua_config(self.config_path, self.config)

    def connect(self, secret=None):
        c = link.LinkConn.connect("127.0.0.1", self.port, 5.0)
        self.case.addCleanup(c.close)
        return self.greet(c, secret)

    def greet(self, conn, secret=None):
        """Takes the challenge vault sends on accept when it has a secret (conn.handshake; None without).
        secret: the one vault runs with, when its configuration file no longer says (None: the file's)."""
        secret = secret or self.config.get("ClusterSecret")
        conn.handshake = None
        if secret:
            challenge = conn.recv(10)
            self.case.assertEqual(challenge.opcode, opcodes.MSG_PEER_CHALLENGE)
            conn.handshake = messages.Handshake(secret, messages.read_peer_challenge(challenge.body))
        return conn

    def register(self, conn, index=0, sid=0, terrain=False):
        """Answers (result, sid) of the register reply; the registration proves the secret vault runs with,
        and the reply must prove it back."""
        op = opcodes.M2D_REGISTER if terrain else opcodes.B2D_REGISTER
        body = messages.vault_register(index, sid, conn.handshake, terrain)
        conn.send(op, body, packet_id=77)
        rsp = conn.recv(10)
        self.case.assertEqual(rsp.opcode, opcodes.D2M_REGISTER_RSP if terrain else opcodes.D2B_REGISTER_RSP)
        self.case.assertEqual(rsp.packet_id, 77)
        answered = messages.read_vault_register_rsp(rsp.body, conn.handshake, terrain)
        if answered[0] != 0:
            self.greet(conn)    # a refusal keeps the link open, with a challenge for the next try
        return answered

    def drop(self, conn):
        """Closes a registered link and waits until vault saw it lost (a live one keeps its identity)."""
        lost = self.program.count("db Client Sock NetErrorOccur")
        conn.close()
        self.program.wait_for("db Client Sock NetErrorOccur", 10, count=lost + 1)

    def peer(self, index=0, terrain=False):
        c = self.connect()
        result, sid = self.register(c, index, 0, terrain)
        self.case.assertEqual(result, 0)
        return c, sid


def request(conn, lua_opcode, payload=b"", cid=0, packet_id=1):
    conn.send(0, payload, lua_opcode=lua_opcode, cid=cid, aid=1 if cid else 0, packet_id=packet_id)


def answer(conn, lua_opcode, timeout=10.0):
    return conn.recv_until(lambda p: p.lua_opcode == lua_opcode, timeout)


def text(s):
    w = body.Writer()
    w.string(s)
    return w.bytes()
