"""A private MariaDB server for one test run, spoken to through the `mariadb` command-line client.

Layout on disk: a data-directory template is made once with mariadb-install-db
(under $CLUSTER_BINARY_DIR/mariadb-template, else below the temp dir; guarded by
a lock file so parallel test processes build it once) and copied for each
server. Each server gets its own directory with data/, error.log and a socket
path under /tmp short enough for a Unix socket (below 108 bytes).

The server runs as `mariadbd --no-defaults --user=<current user>` (root here) on 127.0.0.1 (or `address`)
and a free port with a small buffer pool. `start()` waits until a real query answers, then
makes (on every start) the database and a password account for that address (`settings()` gives
hostname/port/database/username/password for a `Mysql` configuration section).

No account logs in without a password: root (and, for another user, the account
of that user) is reached only over the Unix socket by the system account of the
same name, never over TCP, and the server reads and writes files only below
`files/` of its directory (`secure_file_priv`).

Queries go through `mariadb -N --raw --batch` over the socket as the current
user, the SQL on standard input (so no statement, password included, shows in
the process list): `query` answers rows as tuples of strings (NULL as None), split at tabs. `kill()` and
`restart()` serve fault tests (the port and socket stay the same), `stop()`
shuts down cleanly, `cleanup()` stops and removes the directories. A missing
server binary raises MariaDBError naming the package; nothing is skipped.
"""

import fcntl
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from .proc import free_port

__all__ = ["MariaDB", "MariaDBError", "find_tool", "sample_query"]

# Keeps a server small: tests run several of them on shared cores.
SERVER_OPTIONS = [
    "--innodb-buffer-pool-size=16M",
    "--innodb-log-file-size=8M",
    "--skip-name-resolve",
    "--skip-log-bin",
    "--max-connections=200",
]

# Root (and the current user's account) authenticate by the Unix socket's peer: no password-less account.
INSTALL_OPTIONS = ["--skip-test-db", "--auth-root-authentication-method=socket"]


def _user():
    # root in the test machines; another user runs the server as itself.
    return pwd.getpwuid(os.getuid()).pw_name


class MariaDBError(RuntimeError):
    pass


def find_tool(name):
    path = shutil.which(name) or next(
        (str(p) for p in (Path("/usr/sbin") / name, Path("/usr/bin") / name) if p.exists()), None)
    if not path:
        raise MariaDBError("%s not found: install the Debian packages mariadb-server and mariadb-client "
                           "(scripts/setup.sh lists them)" % name)
    return path


def sample_query(query, port, password, host="127.0.0.1", timeout=30.0):
    """Rows (lists of texts) of one query on a cluster's sample database as its programs' account (sample);
    MariaDBError naming the server and what it said when the query fails."""
    # The password goes by the environment: a command line shows in the process list and in the text of a
    # time-out.
    env = dict(os.environ, MYSQL_PWD=password)
    res = subprocess.run([find_tool("mariadb"), "--no-defaults", "-h%s" % host, "-P%d" % port, "-usample", "-N",
                          "-B", "-e", query, "sample"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         timeout=timeout, env=env)
    if res.returncode != 0:
        raise MariaDBError("query at %s:%d failed: %s" % (host, port, res.stderr.strip()))
    return [line.split("\t") for line in res.stdout.splitlines()]


def _template_dir():
    base = os.environ.get("CLUSTER_BINARY_DIR")
    if base:
        return Path(base) / "mariadb-template-socket"
    return Path(tempfile.gettempdir()) / ("clusterwire-mariadb-template-socket-%d" % os.getuid())


def _private_tmp(directory):
    """The environment of a server process whose temporary tables go to `directory`, not the shared /tmp
    (where other servers' files and cleaners meet them)."""
    env = dict(os.environ)
    env["TMPDIR"] = str(directory)
    return env


def ensure_template():
    """The installed data-directory template (built on first use)."""
    template = _template_dir()
    template.parent.mkdir(parents=True, exist_ok=True)
    with open(str(template) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (template / "mysql").is_dir():
            return template
        install = find_tool("mariadb-install-db")
        find_tool("mariadbd")
        work = Path(tempfile.mkdtemp(prefix="install-", dir=template.parent))
        scratch = Path(tempfile.mkdtemp(prefix="install-tmp-", dir=template.parent))
        try:
            result = subprocess.run(
                [install, "--no-defaults", "--user=%s" % _user(), "--datadir=%s" % work] + INSTALL_OPTIONS
            + SERVER_OPTIONS,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=180, env=_private_tmp(scratch))
            if result.returncode != 0:
                raise MariaDBError("mariadb-install-db failed (%d):\n%s" % (
                    result.returncode, result.stdout.decode(errors="replace")[-4000:]))
            shutil.rmtree(template, ignore_errors=True)
            work.rename(template)
        finally:
            shutil.rmtree(work, ignore_errors=True)
            shutil.rmtree(scratch, ignore_errors=True)
    return template


class MariaDB:
    """One server. Use as a context manager or call start() and cleanup()."""

    def __init__(self, database="cluster", username="cluster", password="cluster-pass", root=None,
                 address="127.0.0.1"):
        self.address = address      # where it listens, and the host of its test account
        self.database = database
        self.username = username
        self.password = password
        self._own_root = root is None
        self.root = Path(root) if root else Path(tempfile.mkdtemp(prefix="cw-mariadb-"))
        self.datadir = self.root / "data"
        self.error_log = self.root / "error.log"
        self.files = self.root / "files"      # the only place the server reads or writes files
        self._sockdir = Path(tempfile.mkdtemp(prefix="cwdb", dir="/tmp"))
        self.socket = str(self._sockdir / "s")
        assert len(self.socket.encode()) < 108
        self.port = free_port()
        self.proc = None
        self.client = find_tool("mariadb")

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def settings(self):
        """The connection settings of the test account (for a `Mysql` section)."""
        return {"hostname": self.address, "port": self.port, "database": self.database,
                "username": self.username, "password": self.password}

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self, timeout=60.0):
        """Starts the server (copying the template on first start) and waits
        until it answers; makes the database and account on every start (an
        earlier start may have ended between the copy and the set-up)."""
        if not self.datadir.exists():
            # Copied beside and renamed: a copy cut short never passes for a data dir.
            self.root.mkdir(parents=True, exist_ok=True)
            work = Path(tempfile.mkdtemp(prefix="data-", dir=self.root))
            try:
                shutil.copytree(ensure_template(), work / "data", symlinks=True)
                (work / "data").rename(self.datadir)
            finally:
                shutil.rmtree(work, ignore_errors=True)
        server = find_tool("mariadbd")
        argv = [server, "--no-defaults", "--user=%s" % _user(), "--datadir=%s" % self.datadir,
                "--socket=%s" % self.socket, "--port=%d" % self.port, "--bind-address=%s" % self.address,
                "--pid-file=%s" % (self.root / "mariadbd.pid"), "--log-error=%s" % self.error_log,
                "--secure-file-priv=%s" % self.files] + SERVER_OPTIONS
        scratch = self.root / "tmp"
        scratch.mkdir(parents=True, exist_ok=True)
        self.files.mkdir(mode=0o700, exist_ok=True)
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True, env=_private_tmp(scratch))
        self._wait_ready(timeout)
        self._close_open_accounts()
        self._setup_account()
        return self

    def _error_tail(self, lines=40):
        try:
            return "\n".join(self.error_log.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return "(no error log)"

    def _error_reasons(self, most=3):
        """The server's last ERROR lines, which say why it stopped (a port in use, say), for the head of a
        report that a log tail follows."""
        errors = [line[line.index("[ERROR]"):].strip() for line in self._error_tail(400).splitlines()
                  if "[ERROR]" in line]
        return ": " + "; ".join(errors[-most:]) if errors else ""

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        last = ""
        while True:
            if not self.running:
                raise MariaDBError("mariadbd exited with %s during start-up%s\nerror log:\n%s" % (
                    self.proc.returncode, self._error_reasons(), self._error_tail()))
            result = self._client("SELECT 1", database=None, check=False, timeout=10)
            if result.returncode == 0 and result.stdout.strip() == b"1":
                return
            last = result.stderr.decode(errors="replace")
            if time.monotonic() >= deadline:
                raise MariaDBError("mariadbd not answering after %.0f s: %s\nerror log:\n%s" % (
                    timeout, last, self._error_tail()))
            time.sleep(0.1)

    def _close_open_accounts(self):
        """Data made by an older template had root without a password, from 127.0.0.1 too: root keeps only
        its socket account, authenticated by the socket's peer."""
        host = socket.gethostname().lower().replace("'", "''")
        accounts = ["'root'@'127.0.0.1'", "'root'@'::1'", "''@'localhost'"]
        # On a machine named "localhost" root@<machine> is the socket account itself, which stays.
        if host != "localhost":
            accounts += ["'root'@'%s'" % host, "''@'%s'" % host]
        self.execute("DROP USER IF EXISTS %s; ALTER USER IF EXISTS 'root'@'localhost' IDENTIFIED VIA unix_socket; "
                     "FLUSH PRIVILEGES;" % ", ".join(accounts), database=None)

    def admit_from(self, host):
        """The test account from `host` as well (a client whose connections leave from another loopback
        address, as vault's do from its LocalAddress)."""
        self._setup_account(host)

    def _setup_account(self, host=None):
        db = "`%s`" % self.database.replace("`", "``")
        who = "'%s'@'%s'" % (self.username.replace("'", "''"), (host or self.address).replace("'", "''"))
        password = self.password.replace("'", "''")
        # The password is set again: an account made by an earlier start keeps working with today's.
        self.execute("CREATE DATABASE IF NOT EXISTS %s; "
                     "CREATE USER IF NOT EXISTS %s IDENTIFIED BY '%s'; ALTER USER %s IDENTIFIED BY '%s'; "
                     "GRANT ALL PRIVILEGES ON %s.* TO %s; FLUSH PRIVILEGES;" % (
                         db, who, password, who, password, db, who), database=None)

    def _client(self, sql, database, check=True, timeout=60):
        argv = [self.client, "--no-defaults", "-u", _user(), "--socket=%s" % self.socket, "-N", "--raw", "--batch"]
        if database:
            argv.append(database)
        result = subprocess.run(argv, input=sql.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise MariaDBError("mariadb client failed (%d) on %r: %s" % (
                result.returncode, sql[:300], result.stderr.decode(errors="replace").strip()))
        return result

    def execute(self, sql, database=""):
        """Runs SQL (several statements allowed) as the server's owner in the test database
        (database=None: no default database); MariaDBError on an SQL error."""
        self._client(sql, self.database if database == "" else database)

    def query(self, sql, database=""):
        """Rows of the last result as tuples of strings (NULL as None)."""
        out = self._client(sql, self.database if database == "" else database).stdout.decode("utf-8", "replace")
        return [tuple(None if f == "NULL" else f for f in line.split("\t"))
                for line in out.split("\n") if line != ""]

    def kill(self):
        """SIGKILL: the server vanishes as in a crash."""
        if self.running:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def stop(self, timeout=60.0):
        """Clean shutdown (SIGTERM); answers the exit code."""
        if not self.running:
            return self.proc.returncode if self.proc else None
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise MariaDBError("mariadbd did not shut down within %.0f s; killed" % timeout)

    def restart(self, timeout=60.0):
        """Stops (if running) and starts again on the same port, socket and data."""
        self.stop()
        return self.start(timeout)

    def cleanup(self):
        try:
            if self.running:
                self.stop()
        finally:
            shutil.rmtree(self._sockdir, ignore_errors=True)
            if self._own_root and os.environ.get("CLUSTER_KEEP_TMP") != "1":
                shutil.rmtree(self.root, ignore_errors=True)
