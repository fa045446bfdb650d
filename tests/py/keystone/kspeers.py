"""Peers of keystone for its process tests (played with clusterwire): a vault stand-in, gateways, scene
servers, and a test case base that starts keystone with the fixture script tree."""
import os
import socket
import shutil
import tempfile
import unittest
from pathlib import Path

from clusterwire.body import Writer
from clusterwire.messages import (CLUSTER_SECRET, Handshake, harbor_register, peer_challenge, read_harbor_register_rsp,
                                  read_peer_challenge, read_terrain_register_rsp, read_vault_register,
                                  terrain_register, vault_register_rsp)
from clusterwire.link import LinkConn, LinkListener
from clusterwire.proc import Program, free_port, write_lua_config


class Link(LinkConn):
    """A link peer that keeps the packets it skipped while waiting, for later expectations."""

    def __init__(self, sock, **kwargs):
        super().__init__(sock, **kwargs)
        self.kept = []

    @classmethod
    def connect_to(cls, port, source=None):
        """source: the local address to connect from (another loopback address than the default's)."""
        if source is None:
            return cls.connect('127.0.0.1', port)
        return cls(socket.create_connection(('127.0.0.1', port), timeout=5.0, source_address=(source, 0)))

    def send_op(self, opcode, body=b'', lua=0, uid=0, packid=0, proxy=0):
        self.send(opcode, body, lua_opcode=lua, uid=uid, packet_id=packid, proxy_type=proxy)

    def recv_or_none(self, timeout=5.0):
        """The next packet, or None when none comes in time or the peer closed."""
        try:
            return self.recv(timeout)
        except (TimeoutError, ConnectionError):
            return None

    def expect(self, pred, timeout=15.0, what='packet'):
        """The first packet, kept earlier or read now, for which pred holds; the others are kept. The
        time-outs of these waits only bound a failing test: they are generous for a loaded machine."""
        for i, p in enumerate(self.kept):
            if pred(p):
                del self.kept[i]
                return p
        try:
            p = self.recv_until(pred, timeout)
        except (TimeoutError, ConnectionError) as e:
            raise AssertionError('no %s within %.1fs (%s); kept %r' % (what, timeout, e, self.kept[-5:]))
        finally:
            self.kept.extend(getattr(self, 'skipped', []))
            self.skipped = []
        return p

    def closed(self, timeout=5.0):
        """True once the peer has closed the connection."""
        try:
            self.kept.extend(self.expect_closed(timeout))
            return True
        except AssertionError:
            return False


class Listener(LinkListener):
    def __init__(self, port=0):
        super().__init__(port=port, conn_class=Link)

    def accept(self, timeout=10.0):
        try:
            return super().accept(timeout)
        except TimeoutError:
            return None


class KeystoneProgram(Program):
    """keystone started with a configuration written into its own directory."""

    def __init__(self, binary, settings, folder=None):
        """folder: a directory the test prepared (the marker of a run before), else a new one."""
        self.dir = folder or tempfile.mkdtemp(prefix='keystone-test-')
        log_dir = os.path.join(self.dir, 'log')
        os.makedirs(log_dir, exist_ok=True)
        settings = dict(settings)
        # A test's own Log settings (its limits) go on top of the test's log place.
        settings['Log'] = dict({'Level': 0, 'Path': os.path.join(log_dir, 'app')}, **settings.get('Log', {}))
        config = write_lua_config(os.path.join(self.dir, 'server.lua'), settings)
        super().__init__([binary, config], cwd=self.dir, log_dir=log_dir)

    def text(self):
        return self.logs()

    def wait_text(self, needle, timeout=10.0):
        try:
            self.wait_for(lambda text: needle in text, timeout)
            return True
        except AssertionError:
            return needle in self.logs()

# Opcodes (header) of the links.
B2D_REGISTER, D2B_REGISTER_RSP = 1001, 4002
P2B_REGISTER, B2P_REGISTER_RSP, MSG_LOGOUT, MSG_PEER_CHALLENGE = 4020, 2001, 10001, 10002
B2P_FORCE_LOGOUT, B2P_PLAYER_GAME_LOGIN, B2P_SEND_PLAYER_NUM = 2002, 2003, 2005
P2B_UPDATE_LOGOUT_SPAN = 4019
M2B_REGISTER, B2M_REGISTER_RSP = 4001, 6001
M2B_AFTER_ENTER_MAP, M2B_REQUEST_SPACE, M2B_AFTER_LEAVE_MAP = 4003, 4004, 4005
M2B_TO_CLIENT, M2B_TO_LUA, M2B_TO_MAP_SERVER = 4006, 4007, 4008
M2B_TRYLOGOUT, M2B_REMOVE_SPACE, M2B_LOGOUT_RSP, M2B_CHARACTER_LOGIN_RSP = 4014, 4015, 4016, 4018
M2B_RECONNECT_RSP, M2B_HELD_COPIES, M2B_COPY_SAVED = 4032, 4041, 4042
B2M_MAP_LEAVE, B2M_CHARACTER_LOGIN, B2M_ENTER_MAP, B2M_NEW_MAP = 6003, 6004, 6005, 6006
B2M_RECONNECT, B2M_LOGOUT, B2M_LUA_RELOAD, B2M_TRYLOGOUT = 6007, 6008, 6009, 6010
B2M_TO_LUA, B2M_REMOVE_SPACE = 6012, 6013
CM2B_REGISTER, CM2B_GET_MAP_LIST, CM2B_LUA_RELOAD = 4009, 4010, 4011
B2D_LUA_RELOAD, B2P_LUA_RELOAD = 1005, 2008
M2B_LUA_RELOAD_RSP, D2B_LUA_RELOAD_RSP, P2B_LUA_RELOAD_RSP = 4012, 4013, 4039
CLIENT_KICKPLAYER_BY_GM, MSG_DO_MONITOR = 7, 49
# Script messages of the fixture tree (Lua opcodes).
K_EVAL, K_REPLY, K_EVENT = 101, 990, 991

AID = 7
TOKEN = 'TestToken-2026abc!'


def gpid(pid, aid=AID):
    return (aid << 32) | pid


def keystone_binary():
    return os.path.join(os.environ.get('CLUSTER_BINARY_DIR', 'build/test'), 'keystone')


def fixture_root():
    base = os.environ.get('CLUSTER_TEST_FIXTURES')
    if not base:
        base = os.path.join(os.path.dirname(__file__), '..', '..', 'fixtures')
    return os.path.abspath(os.path.join(base, 'keystone')) + '/'


def copied_fixture_tree(test):
    """A copy of the fixture tree that the test may change; removed when the test ends."""
    root = Path(tempfile.mkdtemp(prefix='keystone-scripts-'))
    test.addCleanup(shutil.rmtree, root, True)
    shutil.copytree(fixture_root(), root, dirs_exist_ok=True)
    return root


class Vault:
    """vault's side of the link: accepts keystone's connection and answers its registration."""

    def __init__(self, port=0):
        self.listener = Listener(port)
        self.port = self.listener.port
        self.link = None
        self.registrations = []
        self.secret = CLUSTER_SECRET   # the ClusterSecret keystone runs with (None: none)

    def accept(self, timeout=60.0):
        if self.link is not None:
            self.link.close()
        self.link = self.listener.accept(timeout)
        if self.link is None:
            raise AssertionError('keystone did not connect to vault')
        # With the secret keystone registers only against a challenge, and takes only an answer proven to it.
        self.handshake = Handshake.listening(self.secret)
        if self.handshake.challenge:
            self.link.send_op(MSG_PEER_CHALLENGE, peer_challenge(self.handshake.challenge))
        return self.link

    def register(self, result=0, sid=7, timeout=30.0, body=None):
        reg = self.link.expect(lambda p: p.opcode == B2D_REGISTER, timeout, 'B2D_REGISTER')
        # keystone proves the secret it was given (read_vault_register raises otherwise).
        self.registrations.append(read_vault_register(reg.body, self.handshake))
        if body is None:
            body = vault_register_rsp(result, sid, self.handshake)
        elif callable(body):
            body = body(self.handshake)     # an answer made for this registration (a forged one)
        self.link.send_op(D2B_REGISTER_RSP, body)
        return self.registrations[-1]

    def event(self, prefix, timeout=30.0):
        """The next K_EVENT whose text starts with prefix."""
        p = self.link.expect(lambda p: p.lua_opcode == K_EVENT and p.reader().string().startswith(prefix), timeout,
                             'event ' + prefix)
        return p.reader().string()

    def eval(self, code, timeout=30.0, packid=0, uid=0):
        """Runs a chunk of Lua in keystone's scripts; answers (ok, text)."""
        self.link.send_op(0, Writer().string(code).bytes(), lua=K_EVAL, packid=packid, uid=uid)
        p = self.link.expect(lambda p: p.lua_opcode == K_REPLY, timeout, 'eval reply')
        text = p.reader().string()
        return text.startswith('ok '), text.split(' ', 1)[1] if ' ' in text else ''

    def close(self):
        if self.link:
            self.link.close()
        self.listener.close()


def challenged(link, secret, timeout=30.0):
    """A connector's handshake: with a secret, the challenge keystone sends on accept (None: no proof)."""
    if not secret:
        return None
    p = link.expect(lambda p: p.opcode == MSG_PEER_CHALLENGE, timeout, 'MSG_PEER_CHALLENGE')
    return Handshake(secret, read_peer_challenge(p.body))


class Gateway:
    def __init__(self, port, aid=AID, harbor_type=0, ext_ip='10.0.0.1', ext_port=9001, identity=None,
                 secret=CLUSTER_SECRET):
        """identity: the gateway process's optional start identity; secret: the one it proves (None: no proof)."""
        self.link = Link.connect_to(port)
        self.handshake = challenged(self.link, secret)
        self.link.send_op(P2B_REGISTER, harbor_register(harbor_type, aid, ext_ip, ext_port, identity, self.handshake))

    def registered(self, timeout=30.0):
        p = self.link.expect(lambda p: p.opcode == B2P_REGISTER_RSP, timeout, 'B2P_REGISTER_RSP')
        return read_harbor_register_rsp(p.body, self.handshake)[:3]   # raises unless keystone proves the secret

    def client(self, pid, lua, body=b'', packid=2001):
        self.link.send_op(0, body, lua=lua, uid=gpid(pid), packid=packid)

    def leave(self, pid, soft=False, game_login=True, packid=2002):
        self.link.send_op(MSG_LOGOUT, Writer().boolean(game_login).boolean(soft).bytes(), uid=gpid(pid), packid=packid)


class Scene:
    def __init__(self, port, sid, maps, first=True, secret=CLUSTER_SECRET, source=None, kept=()):
        """maps: list of (first map id, last map id, maximum); secret: the one it proves (None: no proof);
        source: the local address it connects from; kept: the (gcid, gpid) of the states its last stop kept,
        named once its first registration is accepted, as a scene server does (None: the test names them)."""
        self.id = sid
        self.first = first
        self.kept = kept
        # Set by the test case: (scene id, states) -> a call that returns once keystone has taken the report.
        self.report_taken = None
        self.link = Link.connect_to(port, source)
        self.handshake = challenged(self.link, secret)
        self.link.send_op(M2B_REGISTER, terrain_register(first, sid, maps, self.handshake), packid=3)

    def registered(self, timeout=30.0):
        p = self.link.expect(lambda p: p.opcode == B2M_REGISTER_RSP, timeout, 'B2M_REGISTER_RSP')
        result = read_terrain_register_rsp(p.body, self.handshake)[0]   # raises unless keystone proves the secret
        if result == 0 and self.first and self.kept is not None:
            # Until this report keystone holds the logins its last stop may have kept.
            # Taken before anything the test sends next on another link (vault's come first in keystone's tick).
            taken = self.report_taken(self.id, len(self.kept)) if self.report_taken else (lambda: None)
            w = Writer().u32(len(self.kept))
            for gcid, gpid_ in self.kept:
                w.u64(gcid).u64(gpid_)
            self.send(M2B_HELD_COPIES, w.boolean(True).bytes())
            self.kept = None
            taken()
        return result

    def expect(self, opcode, timeout=15.0):
        return self.link.expect(lambda p: p.opcode == opcode, timeout, 'opcode %d' % opcode)

    def send(self, opcode, body=b'', uid=0, packid=0, **kw):
        self.link.send_op(opcode, body, uid=uid, packid=packid, **kw)


class KeystoneCase(unittest.TestCase):
    """Starts a vault stand-in and keystone on free ports; tearDown stops keystone and checks sanitizers."""

    extra = {}

    def settings(self, **over):
        self.ports = {'proxy': free_port(), 'map': free_port(), 'cmd': free_port()}
        s = {
            'ARENA_ID': AID,
            'HarborType': 0,
            'ClusterSecret': CLUSTER_SECRET,
            'ScriptDir': fixture_root(),
            'Keystone': {'ProxyPort': self.ports['proxy'], 'MapPort': self.ports['map'],
                         'CommanderPort': self.ports['cmd'], 'ScriptDir': 'Keystone',
                         'CommanderToken': TOKEN},
            'Vault': {'Host': '127.0.0.1', 'Port': self.vault.port},
            'Harbor': {'Port': 9000},
            'Reconnect': {'Count': 3, 'TimeSpan': 200},
            'ProcessWaitTime': 10,
            'InternalNetThreadNum': 2,
            'GAME_SERV_NAME': 'keystone-test',
            'ExitDrainMaxSeconds': 3,
            # The orderly stop's wait for the scene servers' saves: a test that leaves a copy unsaved stops soon.
            'ExitSaveWaitSeconds': 5,
        }
        for k, v in over.items():
            if isinstance(v, dict) and isinstance(s.get(k), dict):
                s[k] = dict(s[k], **v)
            elif v is None:
                s.pop(k, None)
            else:
                s[k] = v
        return s

    def start(self, accept=True, folder=None, **over):
        settings = self.settings(**over)
        self.vault.secret = settings.get('ClusterSecret')
        self.prog = KeystoneProgram(keystone_binary(), settings, folder)
        if accept:
            self.vault.accept()
            self.vault.register()
            self.vault.event('initWorld')
        return self.prog

    def setUp(self):
        self.vault = Vault()
        self.prog = None
        self.peers = []

    def tearDown(self):
        if self.prog is not None:
            try:
                self.prog.stop()
            finally:
                for peer in self.peers:
                    peer.link.close()
                self.vault.close()
            self.prog.assert_no_sanitizer_reports()
        else:
            self.vault.close()

    def gateway(self, **kw):
        g = Gateway(self.ports['proxy'], **kw)
        self.peers.append(g)
        return g

    def close_gateway(self, gw):
        """Closes the own gateway's link and waits until keystone saw it go: while it is up and speaks, its
        identity stays with it (a restarted gateway registers once the old link is gone)."""
        gone = self.prog.text().count('Proxy disconnected!Aid=%d.' % AID)
        gw.link.close()
        self.prog.wait_for(lambda text: text.count('Proxy disconnected!Aid=%d.' % AID) > gone, 10)

    def scene(self, sid, maps, first=True, **kw):
        s = Scene(self.ports['map'], sid, maps, first, **kw)
        s.report_taken = self.kept_report_taken
        self.peers.append(s)
        return s

    def kept_report_taken(self, sid, n):
        """A call that returns once keystone logged one more report of n kept states from scene server sid."""
        line = 'scene server %d saves %d states an earlier stop of it kept' % (sid, n)
        before = self.prog.text().count(line)
        return lambda: self.prog.wait_for(lambda text: text.count(line) > before, 10)

    def place(self, scene):
        """The player, created and entered in space 1 (map 1001) on `scene`."""
        self.vault.eval(
            'external.createPlayer(%d, %d) external.createSpace(1001, 0, false) local i = Packet(0, 0, 4) '
            'i:writeInt(1) return J(external.getCharacterByGpid(%d).obj:teleport(1, i, %d, "x", 0))'
            % (GPID, CID, GPID, GCID))
        scene.expect(B2M_ENTER_MAP)
        scene.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(True).bytes(), uid=GCID)
        self.vault.event('afterEnterMap')


PID, CID = 21, 501
GPID, GCID = gpid(PID), gpid(CID)


def marked(name, value=True):
    """A decorator that sets `name` = `value` on a test method, for the case's start settings to read."""
    def mark(test):
        setattr(test, name, value)
        return test
    return mark


def logout_timeout(seconds):
    """Runs the test with keystone's PlayerLogoutTimeout at `seconds` instead of 1."""
    return marked('logout_timeout', seconds)


class LoginRoadCase(KeystoneCase):
    """keystone with its gateway and scene servers 3 and 4 (maps 1001-1003 each) registered; login() walks
    a player up the login road into space 1 on scene server 3."""

    def start_settings(self):
        # 1 s: a player whose client left is logged out at once. Counted in whole seconds, so it may come
        # at any moment of the first second; a test that acts before it comes asks for a longer one.
        seconds = getattr(getattr(self, self._testMethodName), 'logout_timeout', 1)
        return {'Keystone': {'PlayerLogoutTimeout': seconds}}

    def setUp(self):
        super().setUp()
        self.start(**self.start_settings())
        self.gw = self.gateway()
        self.assertEqual(self.gw.registered(), (AID, 0, 9000))
        self.s3 = self.scene(3, [(1001, 1003, 200)])
        self.s4 = self.scene(4, [(1001, 1003, 200)])
        self.assertEqual((self.s3.registered(), self.s4.registered()), (0, 0))

    def login(self, cached=(), before_answers=None):
        """The login road: client message -> scripts -> vault -> player, space, first entry on scene 3.
        before_answers() runs once the entry went out, before scene server 3 answers it."""
        self.gw.client(PID, 56, packid=2001)
        self.assertEqual(self.vault.event('client'), 'client %d false 56 2001 0' % GPID)
        ok, text = self.vault.eval('return J(external.createPlayer(%d, %d))' % (GPID, CID))
        self.assertEqual((ok, text), (True, 'table'))
        self.vault.event('initPlayer %d true' % GPID)
        ok, text = self.vault.eval('return J(external.createSpace(1001, 0, false, 3))')
        self.assertEqual(text, '1 1 3')
        new_map = self.s3.expect(B2M_NEW_MAP).reader()
        self.assertEqual((new_map.i32(), new_map.i32(), new_map.i32()), (1, 1001, 1))
        ok, text = self.vault.eval(
            'local t = external.getCharacterByGpid(%d) local init = Packet(0, 0, 8) init:writeInt(77) '
            'return J(t.obj:teleport(1, init, %d, "hero", 2001))' % (GPID, GCID))
        self.assertEqual((ok, text), (True, 'true'))
        login = self.s3.expect(B2M_CHARACTER_LOGIN)
        r = login.reader()
        self.assertEqual((r.u64(), r.u64(), r.string(), r.boolean(), r.i32(), r.i32()), (GCID, GPID, 'hero', True, 4, 77))
        enter = self.s3.expect(B2M_ENTER_MAP)
        r = enter.reader()
        self.assertEqual((enter.uid, r.u32(), r.u32(), r.u32(), r.boolean()), (GCID, 1, 1001, 1, True))
        for i in cached:
            self.gw.client(PID, 4100, Writer().i32(i).bytes(), packid=2100 + i)
        if before_answers is not None:
            before_answers()
        self.s3.send(M2B_CHARACTER_LOGIN_RSP, Writer().boolean(True).bytes(), uid=GCID, packid=2001)
        got = self.gw.link.expect(lambda p: p.opcode == B2P_PLAYER_GAME_LOGIN, 5, 'game login')
        self.assertEqual(got.uid, GPID)
        self.s3.send(M2B_AFTER_ENTER_MAP, Writer().boolean(True).boolean(True).bytes(), uid=GCID, packid=2001)
        self.assertEqual(self.vault.event('afterEnterMap'), 'afterEnterMap %d 1 1001 1 true' % GPID)
