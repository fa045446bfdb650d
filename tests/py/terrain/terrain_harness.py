"""Shared set-up of the scene-server process tests: a scene server started on a copy of the test script tree,
with keystone and vault played by link peers, and the message bodies the tests send and read."""

import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

from clusterwire import link, messages, opcodes, proc  # noqa: F401 (opcodes re-exported)
from clusterwire.body import Reader, Writer
import programtest

SAMPLE = Path(os.environ.get("CLUSTER_SOURCE_DIR", Path(__file__).resolve().parents[3])) / "sample"
FIXTURES = Path(os.environ.get("CLUSTER_TEST_FIXTURES", Path(__file__).resolve().parents[2] / "fixtures")) / "terrain"

# Script message numbers of the test tree (tests/fixtures/terrain/scripts/include/opcodes.lua).
C2M_ECHO, C2M_MOVE, C2M_PATH, C2M_KEEP_RELEASED, C2M_SAVE, C2M_QUERY, C2M_SENDS, C2M_FOV = 1101, 1102, 1103, 1104, 1105, 1107, 1108, 1109
B2M_INTERNAL_ECHO, B2M_END_LOGOUTS = 901, 902
M2B_INIT, M2B_ENTER, M2B_VIEW, M2B_ECHO = 5001, 5002, 5004, 5005
M2B_RECONNECT, M2B_LOGOUT, M2B_WORLD, M2B_REMOVE_SPACE, M2B_PATH = 5007, 5008, 5009, 5010, 5011
M2B_FORWARDED = 5020
M2D_SAVE, M2D_QUERY, M2D_LOG = 7001, 7002, 7003
D2M_SAVED = 7101

AID = 7


def gcid(cid, aid=AID):
    return link.make_uid(aid, cid)


def character_login(gcid_, gpid, nick, is_login, init_data=None):
    w = Writer().u64(gcid_).u64(gpid).string(nick).boolean(is_login)
    if init_data is not None:
        w.i32(len(init_data)).raw(init_data)
    return w.bytes()


def str_bytes(text):
    return Writer().string(text).bytes()


class TerrainCase(programtest.ProgramTestCase):
    """Starts scene servers with keystone and vault listeners of their own."""

    # The script tree the scene servers run, copied once per test so that a test may change it.
    SCRIPT_SOURCE = FIXTURES / "scripts"

    def scripts(self):
        dst = self.tmp / "scripts"
        if not dst.exists():
            shutil.copytree(self.SCRIPT_SOURCE, dst)
        return dst

    def config(self, terrain_id, keystone_port, vault_port, log_name, **overrides):
        cfg = {
            "InternalNetThreadNum": 2,
            "ClientNetThreadNum": 1,
            "ARENA_ID": AID,
            "ClusterSecret": messages.CLUSTER_SECRET,
            "ScriptDir": str(self.scripts()) + "/",
            "Terrain": {"ScriptDir": "terrain"},
            "MapDataScenePath": str(FIXTURES / "maps" / "map_%u.map"),
            "Keystone": {"Host": "127.0.0.1", "MapPort": keystone_port},
            "Vault": {"Host": "127.0.0.1", "Port": vault_port},
            "Terrains": {terrain_id: [{"MapId": "1", "Shared": 100}, {"MapId": "10-20", "Shared": 0}],
                         terrain_id + 1: [{"MapId": "99", "Shared": 5}]},
            "Reconnect": {"TimeSpan": 100, "Count": 3},
            "ProcessWaitTime": 10,
            "Log": {"Level": 0, "Path": str(self.tmp_dir("log_" + log_name)) + "/terrain"},
        }
        for key, value in overrides.items():
            if isinstance(value, dict) and isinstance(cfg.get(key), dict):
                cfg[key] = dict(cfg[key], **value)
            else:
                cfg[key] = value
        return proc.write_lua_config(self.tmp / ("%s.lua" % log_name), cfg)

    def start_terrain(self, terrain_id=7, keystone_port=None, vault_port=None, args=None, name=None, **overrides):
        name = name or "terrain%d" % terrain_id
        cfg = self.config(terrain_id, keystone_port or proc.free_port(), vault_port or proc.free_port(), name,
                          **overrides)
        argv = ["terrain", cfg, str(terrain_id)] if args is None else ["terrain"] + args(cfg)
        return self.start(argv, name=name, cwd=self.tmp_dir(name), log_dir=self.tmp / ("log_" + name))

    def listeners(self, secret=messages.CLUSTER_SECRET):
        """keystone's and vault's listeners, challenging as the programs do when they have `secret`."""
        keystone = link.LinkListener(secret=secret)
        vault = link.LinkListener(secret=secret)
        self.addCleanup(keystone.close)
        self.addCleanup(vault.close)
        return keystone, vault

    def running_terrain(self, terrain_id=7, sid=17, identity=None, **overrides):
        """A scene server registered with both peers and with its world started: (program, keystone link,
        vault link, keystone listener, vault listener). identity: keystone's start identity (None: none)."""
        keystone, vault = self.listeners(overrides.get("ClusterSecret", messages.CLUSTER_SECRET))
        terrain = self.start_terrain(terrain_id, keystone.port, vault.port, **overrides)
        k = keystone.accept(10)
        self.addCleanup(k.close)
        answer_keystone(k, k.recv_until(opcodes.M2B_REGISTER, 10), identity)
        v = vault.accept(10)
        self.addCleanup(v.close)
        answer_vault(v, v.recv_until(opcodes.M2D_REGISTER, 10), sid)
        k.recv_until(lambda p: p.lua_opcode == M2B_WORLD, 10)
        return terrain, k, v, keystone, vault

    def login(self, k, cid, nick, init_data=b"", is_login=True, packet_id=None):
        """Character login; answers the init report's data and the 4018 result (None when none came)."""
        g = gcid(cid)
        k.send(opcodes.B2M_CHARACTER_LOGIN, character_login(g, 1000 + cid, nick, is_login, init_data),
               uid=g, packet_id=packet_id or 3000 + cid)
        init = k.recv_until(lambda p: p.lua_opcode == M2B_INIT or p.opcode == opcodes.M2B_CHARACTER_LOGIN_RSP, 5)
        if init.opcode == opcodes.M2B_CHARACTER_LOGIN_RSP:
            return None, Reader(init.body).boolean()
        data = Reader(init.body).string()
        if not is_login:
            return data, None
        rsp = k.recv_until(opcodes.M2B_CHARACTER_LOGIN_RSP, 5)
        self.assertEqual(rsp.uid, g)
        return data, Reader(rsp.body).boolean()

    def enter(self, k, cid, space, map_id, is_login=True, back=None):
        """Enter-map request (`back`: the trailing Bool, absent when None); answers (enter report reader,
        entered flag)."""
        g = gcid(cid)
        body = Writer().u32(space).u32(map_id).u32(1).boolean(is_login)
        if back is not None:
            body.boolean(back)
        k.send(opcodes.B2M_ENTER_MAP, body.bytes(), uid=g, packet_id=4000 + cid)
        report = k.recv_until(lambda p: p.lua_opcode == M2B_ENTER and p.uid == g, 5)
        rsp = k.recv_until(lambda p: p.opcode == opcodes.M2B_AFTER_ENTER_MAP and p.uid == g, 5)
        r = Reader(rsp.body)
        entered, login_echo = r.boolean(), r.boolean()
        self.assertEqual(login_echo, is_login)
        return Reader(report.body), entered


def answer_keystone(k, reg, identity=None, result=0, answer_wait=None):
    """keystone's answer to the registration `reg` on link k: checks its proof, proves back, answers the
    registration (the fields read); a refusal leaves the link open with a new challenge. answer_wait: the
    trailing answer wait keystone tells (None: none)."""
    fields = messages.read_terrain_register(reg.body, k.handshake)    # raises unless it proves the secret
    k.send(opcodes.B2M_REGISTER_RSP,
           messages.terrain_register_rsp(result, AID, identity, k.handshake, answer_wait=answer_wait),
           packet_id=reg.packet_id)
    if result != 0 and k.handshake is not None:
        k.challenge(k.handshake.secret)
    return fields


def answer_vault(v, reg, sid, result=0):
    """vault's answer to the scene server's registration `reg` on link v, as answer_keystone."""
    fields = messages.read_vault_register(reg.body, v.handshake, terrain=True)
    v.send(opcodes.D2M_REGISTER_RSP, messages.vault_register_rsp(result, sid, v.handshake, terrain=True),
           packet_id=reg.packet_id)
    if result != 0 and v.handshake is not None:
        v.challenge(v.handshake.secret)
    return fields


def read_ids(r):
    return sorted(r.u32() for _ in range(r.i32()))


def stop_report(k):
    """The last word of a scene server's orderly stop on keystone's link k (a 4041 with the stop fields):
    answers the (gcid, gpid) of the states it kept and of those it saved, each sorted."""
    r = Reader(k.recv_until(opcodes.M2B_HELD_COPIES, 10).body)
    kept = sorted((r.u64(), r.u64()) for _ in range(r.u32()))
    assert (r.boolean(), r.boolean(), r.boolean()) == (True, False, True), "kept, not crashed, stopped"
    saved = sorted((r.u64(), r.u64()) for _ in range(r.u32()))
    return kept, saved


class SampleCase(TerrainCase):
    """A scene server on a copy of the sample world's script tree and maps."""

    SCRIPT_SOURCE = SAMPLE / "scripts"  # the sample's own scripts
    GENERATION = 5  # the load generation of every login

    def stop_saving(self, terrain, v):
        """Stops the scene server in order while vault (the link v) applies each save it sends meanwhile, as
        the players still present are saved at the stop; answers its exit code."""
        from clusterwire.schema import read_lua_opcodes
        ops = read_lua_opcodes(SAMPLE / "scripts" / "include" / "opcodes.lua")
        terrain.send_signal(signal.SIGINT)
        while terrain.running:
            try:
                save = v.recv_until(lambda p: p.lua_opcode == ops["M2D_SAVE_CHARACTER"], 0.2)
            except TimeoutError:
                continue
            except link.PeerClosed:
                break
            v.send(0, Writer().u32(1).boolean(False).bytes(), lua_opcode=ops["D2M_SAVED"], uid=save.uid,
                   packet_id=save.packet_id)
        return terrain.wait(15)

    def sample_terrain(self, save_wait_ms=None, identity=None, answer_wait=None, save_every=None, **overrides):
        """save_every: Terrain.SaveEverySeconds (None: the sample's default); overrides: more settings."""
        maps = self.tmp_dir("maps")
        subprocess.run([sys.executable, str(SAMPLE / "maps" / "make_maps.py"), str(maps)], check=True,
                       stdout=subprocess.DEVNULL)
        keystone, vault = self.listeners()
        section = {} if save_wait_ms is None else {"SaveWaitSeconds": max(1, save_wait_ms // 1000)}
        if save_every is not None:
            section["SaveEverySeconds"] = save_every
        wait = {"Terrain": section} if section else {}
        terrain = self.start_terrain(7, keystone.port, vault.port, MapDataScenePath=str(maps / "map_%u.bin"),
                                     **wait, **overrides)
        k = keystone.accept(10)
        self.addCleanup(k.close)
        answer_keystone(k, k.recv_until(opcodes.M2B_REGISTER, 10), identity, answer_wait=answer_wait)
        v = vault.accept(10)
        self.addCleanup(v.close)
        answer_vault(v, v.recv_until(opcodes.M2D_REGISTER, 10), 17)
        terrain.wait_for("scene server 7 world starts")
        return terrain, k, v, keystone, vault

    def enter(self, k, cid, order=None):
        """A first login of character cid on map 1 (space 1), with the row's state order (None: a login that
        carries none); answers once it is in the scene."""
        g = gcid(cid)
        w = Writer().f32(30.0).f32(30.0 + cid % 5).string("p%d" % cid).u32(0).u32(0).u32(self.GENERATION)
        init = (w if order is None else w.u32(order)).bytes()
        k.send(opcodes.B2M_CHARACTER_LOGIN, character_login(g, g, "p%d" % cid, True, init), uid=g,
               packet_id=3000 + cid)
        rsp = k.recv_until(lambda p: p.opcode == opcodes.M2B_CHARACTER_LOGIN_RSP and p.uid == g, 5)
        self.assertTrue(Reader(rsp.body).boolean())
        k.send(opcodes.B2M_ENTER_MAP, Writer().u32(1).u32(1).u32(1).boolean(True).bytes(), uid=g,
               packet_id=4000 + cid)
        rsp = k.recv_until(lambda p: p.opcode == opcodes.M2B_AFTER_ENTER_MAP and p.uid == g, 5)
        self.assertTrue(Reader(rsp.body).boolean())
