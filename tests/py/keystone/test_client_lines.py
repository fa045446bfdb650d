"""Lines a client drives through keystone are limited per kind: each step of a latency probe (toward the scene
servers and vault, and their answers back) and the space requests of portals (to spaces that do not exist, or
to maps no scene server runs, whose line also goes to standard output). Gateway, scene servers and vault are
played by link peers; one window of the log limits spans each test, so the counts are exact."""

import time
import unittest

from clusterwire.body import Writer
from kspeers import GCID, M2B_REQUEST_SPACE, MSG_DO_MONITOR, LoginRoadCase

LIMIT_LINES = 10  # the shipped Log.LimitLines


class ClientLinesTest(LoginRoadCase):
    def start_settings(self):
        settings = super().start_settings()
        settings['Log'] = {'LimitSeconds': 3600}
        return settings

    def count(self, needle, text=None):
        return (self.prog.text() if text is None else text).count(needle)

    def test_each_step_of_a_probe_writes_a_limited_line(self):
        probes = 40
        for n in range(probes):
            self.gw.link.send_op(MSG_DO_MONITOR, Writer().u64(n).bytes(), packid=5000 + n)
        for n in range(probes):
            p = self.s3.expect(MSG_DO_MONITOR, 5)
            self.s3.send(MSG_DO_MONITOR, p.body, packid=p.packet_id)
            v = self.vault.link.expect(lambda p: p.opcode == MSG_DO_MONITOR, 5)
            self.vault.link.send_op(MSG_DO_MONITOR, v.body, packid=v.packet_id)
        # Every probe is still answered: from scene server 3 and from vault.
        for _ in range(2 * probes):
            self.gw.link.expect(lambda p: p.opcode == MSG_DO_MONITOR, 5)
        cases = [
            ('fowards to maps, packid=50', LIMIT_LINES),
            ('forward to proxy, packid=50', 2 * LIMIT_LINES),  # answers of scene servers, answers of vault
        ]
        for needle, most in cases:
            with self.subTest(needle):
                self.assertEqual(self.count(needle), most)

    def test_probes_while_vault_is_away_write_a_limited_line(self):
        self.vault.close()
        needle = 'has disconect! packid=6'
        # Until keystone has seen vault go, the probes reach its link.
        for n in range(100):
            self.gw.link.send_op(MSG_DO_MONITOR, Writer().u64(n).bytes(), packid=6000 + n)
            if needle in self.prog.text():
                break
            time.sleep(0.1)
        for n in range(40):
            self.gw.link.send_op(MSG_DO_MONITOR, Writer().u64(n).bytes(), packid=6100 + n)
        # Each probe still reaches the scene servers.
        self.s3.expect(MSG_DO_MONITOR, 5)
        self.prog.wait_for(lambda text: text.count(needle) >= LIMIT_LINES, 10)
        time.sleep(0.5)  # the rest of the probes are handled meanwhile
        self.assertEqual(self.count(needle), LIMIT_LINES)

    def test_space_requests_a_client_drives_write_limited_lines(self):
        self.login()
        requests = 30
        for n in range(requests):
            space = 777 if n % 2 else 0  # a space that does not exist, or none at all
            self.s3.send(M2B_REQUEST_SPACE, Writer().u32(space).bytes(), uid=GCID, packid=2100 + n)
        # A portal's script asks for a space on a map that no scene server runs.
        ok, text = self.vault.eval('for i = 1, %d do external.createSpace(4242, 0, false) end return "done"'
                                   % requests)
        self.assertEqual((ok, text), (True, 'done'))
        self.prog.wait_for(lambda text: text.count('this request is ignored') + text.count('this space not exists')
                           + text.count('return 0, aid') >= LIMIT_LINES, 10)
        time.sleep(0.5)  # the rest of the requests are handled meanwhile
        text = self.prog.text()
        ignored = self.count('this space not exists', text) + self.count('call_getInstanceSpaceId return 0', text)
        self.assertEqual(ignored, LIMIT_LINES)
        self.assertEqual(self.count('scene_id=4242, no terrain supports', text), LIMIT_LINES)
        self.assertEqual(self.count('create new lineId=', text), LIMIT_LINES)  # tried before the map's servers
        # Standard output reaches its file when keystone ends (it is buffered).
        self.prog.stop()
        self.assertEqual(self.prog.stdout().count('scene_id=4242, no terrain supports'), LIMIT_LINES)


if __name__ == '__main__':
    unittest.main()
