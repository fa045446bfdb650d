#!/usr/bin/env python3
"""How many logins a second the account service sustains, against the password hashes they need.

    bench/accounts_bench.py        (run by bench/run_all; CLUSTER_BENCH_QUICK=1: a few logins only)

The service runs as the launcher runs it: its own process (clusterwire.account_service), its accounts in a
private MariaDB (clusterwire.mariadb) with the sample world's tables. Bots' logins go to it through the bots'
ticket desk (clusterwire.tickets.TicketDesk), FLIGHT at once as tools/load's bot processes ask them:

    first logins   open the account (an scrypt hash and a row) and take a ticket (a hash): a new bot's login
    logins         take a ticket for an account already open (a hash)

The baseline is the bare hash on this host, `accounts.hash_password` on the pool of hashing threads the
service uses, FLIGHT at once, measured before and after the logins (the mean of both). Printed, one line each:

    scrypt_per_s <rate>
    first_logins_per_s <rate>
    logins_per_s <rate>

A first login needs two hashes, a login one: their ratios to the baseline (run_all) say how much of the
hashing host the service turns into logins; the rates themselves are what tools/load's bounds are made of.
"""

import concurrent.futures
import itertools
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

from clusterwire import accounts, proc, runinfo, tickets  # noqa: E402
from clusterwire.mariadb import MariaDB  # noqa: E402

QUICK = os.environ.get("CLUSTER_BENCH_QUICK") == "1"
FLIGHT = 16                     # tools/load's default: 4 bot processes asking 4 tickets each
SECONDS = 0.5 if QUICK else 8.0
KEY = "bench-ticket-key-0123456789abcdef"


def rate(work, seconds):
    """Calls of work(i) a second, FLIGHT at once, over at least `seconds` (whole calls counted)."""
    counter = itertools.count()
    deadline = time.monotonic() + seconds

    def worker():
        done = 0
        while time.monotonic() < deadline:
            work(next(counter))
            done += 1
        return done

    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(FLIGHT) as pool:
        done = sum(pool.map(lambda _: worker(), range(FLIGHT)))
    return done / (time.monotonic() - began)


def main():
    tmp = Path(tempfile.mkdtemp(prefix="bench-accounts-"))
    with MariaDB(database="sample", username="sample", password="pw-sample") as db:
        db.execute((ROOT / "sample" / "sql" / "characters.sql").read_text(), database="sample")
        port = proc.free_port()
        config = tmp / "account.json"
        runinfo.save_json(config, {
            "host": "127.0.0.1", "port": port, "ticket_key": KEY, "log": str(tmp / "account.log"),
            "mysql": {"host": "127.0.0.1", "port": db.port, "database": "sample", "username": "sample",
                      "password": "pw-sample"}}, private=True)
        service = proc.Program([sys.executable, "-m", "clusterwire.account_service", str(config)], tmp,
                               env=dict(os.environ, PYTHONPATH=str(ROOT / "tools")), log_dir=tmp,
                               name="account")
        try:
            service.wait_for(r"account service listening", timeout=60)
            url = "http://127.0.0.1:%d/" % port
            desk = tickets.TicketDesk(url, "bench bots")
            desk.check()
            before = rate(lambda i: accounts.hash_password("pw"), SECONDS)
            # First logins: each call a bot never seen before.
            first = rate(lambda i: desk.ticket(1, 1000000 + i), SECONDS)
            opened = sorted(desk.opened)
            again = rate(lambda i: desk.ticket(*opened[i % len(opened)]), SECONDS)
            after = rate(lambda i: accounts.hash_password("pw"), SECONDS)
        finally:
            service.stop()
    print("scrypt_per_s %.2f" % ((before + after) / 2))
    print("first_logins_per_s %.2f" % first)
    print("logins_per_s %.2f" % again)
    return 0


if __name__ == "__main__":
    sys.exit(main())
