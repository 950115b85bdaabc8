"""A Dask cluster as on separate nodes, on 127.0.0.1: `dask scheduler` and
`dask worker` processes started from a venv of their own that holds only the
package's wheel and what a worker needs (numpy, dask, distributed)."""

import contextlib
import importlib.metadata
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from packaging.tags import sys_tags
from packaging.utils import parse_wheel_filename
from packaging.version import Version

NODE_PACKAGES = ["numpy", "dask", "distributed"]
# pinned to the client's versions: client and workers exchange pickles, and
# distributed checks that these agree
PINNED = ["numpy", "dask", "distributed", "cloudpickle", "msgpack", "tornado", "toolz"]
# variables of the client's process that must not reach the nodes
DROPPED = {"PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "VIRTUAL_ENV", "LD_PRELOAD"}


def find_wheel(directory):
    """The repaired (manylinux) wheel in `directory` that installs on this
    interpreter, of the version under test; None if there is none."""
    supported = set(sys_tags())
    try:
        version = Version(importlib.metadata.version("morvane"))
    except importlib.metadata.PackageNotFoundError:
        version = None
    found = []
    for path in sorted(Path(directory).glob("morvane-*.whl")):
        _, wheel_version, _, tags = parse_wheel_filename(path.name)
        if version is not None and wheel_version != version:
            continue
        if any(tag in supported and tag.platform.startswith("manylinux") for tag in tags):
            found.append(path)
    return found[0] if found else None


def node_environment():
    return {k: v for k, v in os.environ.items() if k not in DROPPED}


def make_node_venv(root, wheel, timeout=600):
    """A venv under `root` holding the wheel, numpy, dask and distributed (at the
    client's versions); its bin directory. Packages come from pip's cache or index."""
    venv = Path(root) / "node-venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    constraints = Path(root) / "constraints.txt"
    constraints.write_text("".join(f"{name}=={importlib.metadata.version(name)}\n" for name in PINNED))
    command = [sys.executable, "-m", "pip", "--python", str(venv / "bin" / "python"), "install", "-q",
               "--only-binary=:all:", "-c", str(constraints), str(wheel), *NODE_PACKAGES]
    result = subprocess.run(command, cwd=root, env=node_environment(), capture_output=True, text=True,
                            timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError(f"installing the node venv failed:\n{result.stdout}\n{result.stderr}")
    return venv / "bin"


def _exited(pid):
    """Whether the child has ended, without reaping it: until it is reaped, its
    id names only its own process group."""
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT | os.WNOHANG) is not None
    except ChildProcessError:
        return True


def _stop(process, grace=15):
    """Ends the process and what it started (its own session): SIGTERM, then
    SIGKILL for whatever of the group is left."""
    if process.returncode is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        while not _exited(process.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
    process.wait(grace)


def _tail(path, lines=30):
    with contextlib.suppress(OSError):
        return "".join(Path(path).read_text(errors="replace").splitlines(keepends=True)[-lines:])
    return ""


@contextlib.contextmanager
def node_cluster(bin_dir, root, workers=2, timeout=60):
    """A scheduler and `workers` single-threaded workers, each `dask worker`
    process standing for one node; yields the scheduler's address. Every process
    is ended on exit."""
    root = Path(root)
    env = node_environment()
    scheduler_file = root / "scheduler.json"
    processes = []

    def start(name, *args):
        log = open(root / f"{name}.log", "w")
        with log:
            process = subprocess.Popen([str(bin_dir / "dask"), *args], cwd=root, env=env, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        processes.append(process)
        return process

    def logs():
        return "\n".join(f"--- {p.name}\n{_tail(p)}" for p in sorted(root.glob("*.log")))

    try:
        # a scheduler left alone (the test process killed) ends after 5 idle minutes,
        # and its workers a minute after it
        scheduler = start("scheduler", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                          "--scheduler-file", str(scheduler_file), "--idle-timeout", "300s")
        deadline = time.monotonic() + timeout
        address = None
        while address is None:
            if scheduler.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the scheduler did not start:\n{logs()}")
            with contextlib.suppress(OSError, ValueError, KeyError):
                address = json.loads(scheduler_file.read_text())["address"]
            time.sleep(0.1)
        for i in range(workers):
            start(f"worker-{i}", "worker", address, "--host", "127.0.0.1", "--nworkers", "1", "--nthreads", "1",
                  "--no-dashboard", "--local-directory", str(root / f"worker-{i}"), "--death-timeout", "60s")
        yield address, logs
    finally:
        for process in reversed(processes):
            _stop(process)
