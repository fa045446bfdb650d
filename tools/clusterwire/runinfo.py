"""Where a local cluster started by tools/cluster keeps what its tools need.

    <run dir>/cluster.json   ports, program ids, log folders (readable by all)
    <run dir>/secrets.json   administration token, register salt, scramble key,
                             probe texts, MySQL and account-service passwords,
                             login-ticket key
                             (mode 0600; never printed)
    <run dir>/<program>/previous/<start time>/   logs of the last few earlier runs

The run dir is $CLUSTER_RUN_DIR, else <build dir>/cluster with the build dir
$BUILD_DIR or build/release below the source tree.
"""

import json
import os
from pathlib import Path

__all__ = ["EARLIER_RUNS", "RunDirError", "default_run_dir", "earlier_run", "load", "load_secrets", "save_json"]

SOURCE_DIR = Path(__file__).resolve().parents[2]
# In each program folder: one folder per earlier run, named by its start time.
EARLIER_RUNS = "previous"


def earlier_run(relative):
    """True for a path (relative to a program folder) that belongs to an earlier run's logs."""
    parts = Path(relative).parts
    return (bool(parts) and parts[0] == EARLIER_RUNS) or any(x.endswith(".previous") for x in parts)


def default_run_dir():
    if os.environ.get("CLUSTER_RUN_DIR"):
        return Path(os.environ["CLUSTER_RUN_DIR"])
    build = Path(os.environ.get("BUILD_DIR") or SOURCE_DIR / "build" / "release")
    return build / "cluster"


class RunDirError(ValueError):
    """A run dir or one of its files the tools cannot use; the text is one line naming it and what to do."""


def _read(path, sections=()):
    """The JSON object in path (None when there is none); RunDirError when it cannot be read, is no object, or
    one of `sections` in it is no object (the tools read their keys)."""
    path = Path(path)
    try:
        text = path.read_text()
    except FileNotFoundError:
        return None
    except NotADirectoryError:
        raise RunDirError("%s is a file, not a run dir (the folder that holds cluster.json)" % path.parent) from None
    except OSError as e:
        raise RunDirError("cannot read %s: %s" % (path, e.strerror or e)) from None
    try:
        data = json.loads(text)
    except ValueError as e:
        data, why = None, str(e)
    else:
        why = "not a JSON object"
        if isinstance(data, dict):
            bad = [s for s in sections if not isinstance(data.get(s, {}), dict)]
            why = "%s is not a JSON object" % bad[0] if bad else why
            data = None if bad else data
    if not isinstance(data, dict):
        raise RunDirError("%s is damaged (%s): remove it and start the cluster again, or run configure "
                          "again, which writes it anew" % (path, why))
    return data


def load(run_dir=None):
    """cluster.json of a run dir as a dict, or None when no cluster was set up there; RunDirError when the run
    dir is a file or cluster.json cannot be read or is damaged."""
    return _read(Path(run_dir or default_run_dir()) / "cluster.json", ("ports", "addresses", "programs", "kept"))


def load_secrets(run_dir=None):
    return _read(Path(run_dir or default_run_dir()) / "secrets.json")


def save_json(path, data, private=False):
    """Writes atomically; private files are created readable by the owner only."""
    path = Path(path)
    tmp = path.with_suffix(".tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600 if private else 0o644)
    if private:
        os.fchmod(fd, 0o600)    # a stale temporary file keeps its mode through O_CREAT
    with os.fdopen(fd, "w") as f:
        json.dump(data, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(tmp, path)
