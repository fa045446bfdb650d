"""A login goes through when one side's scripts are older than the other's: a keystone that numbers no
character loads, or a vault that echoes no load ticket (the trailing U32 of 1101/1102/1105 absent)."""

import unittest
from pathlib import Path

from faultcase import FaultCase, HeldPlayers

LOGIN = Path("Keystone/logic/login.lua")
CHARACTERS = Path("vault/logic/characters.lua")

CASES = [
    # name, {script: [(text, replaced by)]}: the sample scripts with the ticket taken out of one side
    ("keystone sends no ticket", {LOGIN: [("    p:writeUInt(ticket)\n", "")]}),
    ("vault echoes no ticket", {CHARACTERS: [("    f:writeUInt(ticket)\n", ""), ("  p:writeUInt(ticket)\n", "")]}),
]


class OlderScriptsTest(FaultCase):
    def test_a_login_goes_through_without_a_load_ticket(self):
        for name, edits in CASES:
            with self.subTest(name):
                self.start_cluster(scripts=self.edited_scripts(edits))
                HeldPlayers(self).login(501)
                self.wait_online(1)
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
