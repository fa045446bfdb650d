"""The test commands of the README and docs/testing.md against the tests they select: an example filter runs what
it shows, and the block pool's own tests, which step aside under the sanitizers, are run where the docs say."""

import os
import re
import unittest
from pathlib import Path

ROOT = Path(os.environ.get("CLUSTER_SOURCE_DIR") or Path(__file__).resolve().parents[3])
CASE = re.compile(r"^TEST(?:_F|_P)?\((\w+),\s*(\w+)\)", re.M)
# An indented command line of a doc: `[POOL_TESTS=1 ]bash scripts/test.sh -R FILTER`.
EXAMPLE = re.compile(r"^ +(POOL_TESTS=1 )?bash scripts/test\.sh -R ('[^']+'|\S+)", re.M)


def gtest_cases():
    """{Suite.Case: whether its body skips in the sanitizer build} of every GoogleTest case under tests/."""
    cases = {}
    for path in sorted((ROOT / "tests").rglob("*_test.cpp")):
        text = path.read_text(encoding="utf-8", errors="replace")
        found = list(CASE.finditer(text))
        for case, after in zip(found, found[1:] + [None]):
            body = text[case.end():after.start() if after else len(text)]
            cases["%s.%s" % case.groups()] = bool(re.search(r"#ifdef CLUSTER_SANITIZED\s+GTEST_SKIP\(\)", body))
    return cases


class ReadmeCommands(unittest.TestCase):
    def test_an_example_filter_runs_what_it_selects(self):
        cases = gtest_cases()
        skipping = {name for name, skips in cases.items() if skips}
        self.assertIn("BlockPool.IdleTrimsReturnABurst", skipping)
        # The README shows the first filters; docs/testing.md keeps them with the other test commands.
        for doc in ("README.md", "docs/testing.md"):
            examples = EXAMPLE.findall((ROOT / doc).read_text())
            self.assertTrue(examples, "no scripts/test.sh -R example in " + doc)
            for pool, pattern in examples:
                with self.subTest(doc=doc, pattern=pattern):
                    chosen = {name for name in cases if re.search(pattern.strip("'"), name)}
                    self.assertTrue(chosen, "selects no GoogleTest case")
                    if pool:
                        # The pool build (POOL_TESTS=1) runs the block pool's tests, which the sanitizers skip.
                        self.assertTrue(chosen & skipping)
                    else:
                        self.assertEqual(sorted(chosen & skipping), [], "skipped under the sanitizer build")
            self.assertTrue(any(pool for pool, _ in examples), doc + " does not say how to run the pool tests")

if __name__ == "__main__":
    unittest.main()
