"""Shared set-up of the gateway's process tests: a configuration, a started
`harbor`, its own keystone played by a link listener, and clients.

The secrets are the gateway's documented defaults unless a test passes its own
(then the test proves the settings are used)."""

import os
import time
from pathlib import Path

from clusterwire import client, link, messages, opcodes, proc

DEFAULT_SALT = "Hb7#qLz2!Rk9Vx4$Tm1Pw8&Nc5Jd"
DEFAULT_MONITOR = ("Mon1torGate", "Pr0be#42")
DEFAULT_KEY = bytes.fromhex("5a3c960fe17b42d82ea569c317bd8450")
OWN_AID = 7


def fixtures():
    return Path(os.environ.get("CLUSTER_TEST_FIXTURES", Path(__file__).resolve().parents[2] / "fixtures")) / "harbor"


def key_of(aid, pid):
    return link.make_uid(aid, pid)


class Gateway:
    """A running harbor with its own keystone (a LinkConn the test drives)."""

    def __init__(self, case, harbor_type=0, harbor=None, top=None, accept_register=True, salt=DEFAULT_SALT,
                 key=DEFAULT_KEY, monitor=DEFAULT_MONITOR, nofile=None, ticket_key=None, keystone_up=True,
                 wait_keystone=True):
        """keystone_up False: nothing listens at keystone's port (the gateway is only started); wait_keystone
        False: the gateway is only started, the test takes its links from `listener`."""
        self.case = case
        self.salt = salt
        self.key = key
        self.monitor = monitor
        self.harbor_type = harbor_type
        # keystone's listener challenges as keystone does (top may take the secret away: see below).
        self.listener = link.LinkListener(secret=(top or {}).get("ClusterSecret", messages.CLUSTER_SECRET))
        case.addCleanup(self.listener.close)
        if not keystone_up:
            self.listener.close()
        self.client_port = proc.free_port()
        section = {"Port": self.client_port, "ClientLogoutDelay": 1}
        if salt != DEFAULT_SALT:
            section["RegisterSalt"] = salt
        if key != DEFAULT_KEY:
            section["EncyptKey"] = key.hex()
        if monitor != DEFAULT_MONITOR:
            section["MonitorPrefix"], section["MonitorSuffix"] = monitor
        if ticket_key:
            section["TicketKey"] = ticket_key
        section.update(harbor or {})
        config = {
            "ARENA_ID": OWN_AID,
            "HarborType": harbor_type,
            "ClusterSecret": messages.CLUSTER_SECRET,
            "ScriptDir": str(fixtures() / "scripts") + "/",
            "InternalNetThreadNum": 1,
            "ClientNetThreadNum": 1,
            "ProcessWaitTime": 10,
            "Keystones": [{"Host": "127.0.0.1", "ProxyPort": str(self.listener.port)}],
            "Reconnect": {"TimeSpan": 200, "Count": 3},
            "Log": {"Path": str(case.tmp / "log" / "harbor"), "Level": 0},
            "Harbor": section,
        }
        config.update(top or {})
        self.config = config
        (case.tmp / "log").mkdir(parents=True, exist_ok=True)
        self.config_path = proc.write_lua_config(case.tmp / "harbor.lua", config)
        self.program = case.start([proc.binary("harbor"), self.config_path], log_dir=case.tmp / "log", nofile=nofile)
        if not keystone_up or not wait_keystone:
            return
        self.keystone = self.listener.accept(15)
        case.addCleanup(self.keystone.close)
        self.register = self.keystone.recv_until(opcodes.P2B_REGISTER, 10)
        # harbor proves the secret it was given (read_harbor_register raises otherwise).
        self.register_fields = messages.read_harbor_register(self.register.body, self.keystone.handshake)
        if accept_register:
            self.accept(self.keystone)

    def accept(self, keystone, aid=OWN_AID, harbor_type=None, identity=None):
        self.answer(keystone, self.register, aid, harbor_type, self.client_port, identity)
        self.program.wait_for("HARBOR LISTEN", 10)

    def answer(self, keystone, reg, aid=OWN_AID, harbor_type=None, client_port=None, identity=None):
        """keystone's answer to the registration `reg` on link `keystone`, proven to it; answers its fields."""
        fields = messages.read_harbor_register(reg.body, keystone.handshake)
        keystone.send(opcodes.B2P_REGISTER_RSP, messages.harbor_register_rsp(
            aid, self.harbor_type if harbor_type is None else harbor_type,
            self.client_port if client_port is None else client_port, identity, keystone.handshake))
        return fields

    def client(self, salt=None, key=None):
        c = client.ClientConn.connect("127.0.0.1", self.client_port, 5.0, key=key or self.key,
                                      salt=salt or self.salt)
        self.case.addCleanup(c.close)
        return c

    def admitted(self, aid, pid):
        """A client registered and admitted as (aid, pid)."""
        c = self.client()
        self.case.assertEqual(c.register(aid, pid), client.RET_SUCCESS)
        return c

    def to_client(self, lua_opcode, payload, keys=None, to_all=False, opcode=0, keystone=None):
        """keystone -> gateway: a to-client packet (routing prefix, then payload)."""
        prefix = link.pack_routing_prefix(1 if to_all else 0, [] if to_all else keys)
        (keystone or self.keystone).send(opcode, prefix + payload, lua_opcode=lua_opcode)

    def next_from_keystone(self, opcode, timeout=5.0, keystone=None):
        return (keystone or self.keystone).recv_until(opcode, timeout)


def quiet(conn, seconds=0.3, match=lambda p: True):
    """True when no packet that `match` accepts arrives on conn for `seconds` (others are skipped)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if match(conn.recv(max(0.001, deadline - time.monotonic()))):
                return False
        except TimeoutError:
            return True
    return True


def is_game(packet):
    return packet.opcode == 0
