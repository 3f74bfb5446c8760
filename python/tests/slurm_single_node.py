"""A real single-node Slurm for tests: munged, slurmctld and slurmd started in
the foreground as background processes with a slurm.conf in a temporary
folder, and stopped by their process ids afterwards.

    with SingleNodeSlurm(cpus=2) as slurm:
        env = slurm.env()            # SLURM_CONF for sbatch, squeue, ...

Needs root (the daemons run as root, munged as the munge user) and the Debian
packages slurmctld, slurmd, slurm-client and munge. `available()` says why
not when something is missing.
"""

import os
import pathlib
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TOOLS = ("munged", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo")
START_TIMEOUT = 60.0


def available():
    """None when a single-node Slurm can be started here, else the reason."""
    if os.geteuid() != 0:
        return "needs root to start slurmctld and slurmd"
    missing = [t for t in TOOLS if shutil.which(t) is None
               and not pathlib.Path("/usr/sbin", t).is_file()]
    if missing:
        return "missing " + ", ".join(missing) + " (Debian slurmctld, slurmd, slurm-client, munge)"
    try:
        pwd.getpwnam("munge")
    except KeyError:
        return "no munge user (Debian package munge)"
    if not pathlib.Path("/etc/munge/munge.key").is_file():
        return "no /etc/munge/munge.key"
    return None


def _tool(name):
    return shutil.which(name) or str(pathlib.Path("/usr/sbin", name))


class SingleNodeSlurm:
    def __init__(self, cpus=2, memory_mb=2000, max_array=10000):
        self.cpus = max(1, min(cpus, os.cpu_count() or 1))
        self.memory_mb = memory_mb
        self.max_array = max_array
        self.host = socket.gethostname().split(".")[0]
        self.dir = None
        self.procs = []  # (name, Popen), stopped in reverse order

    def _conf(self):
        d = self.dir
        text = f"""\
ClusterName=tavixtest
SlurmctldHost={self.host}(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={self.socket}
CryptoType=crypto/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
SchedulerType=sched/backfill
MpiDefault=none
SlurmctldPort={self.ctld_port}
SlurmdPort={self.d_port}
StateSaveLocation={d}/state
SlurmdSpoolDir={d}/spool
SlurmctldPidFile={d}/slurmctld.pid
SlurmdPidFile={d}/slurmd.pid
SlurmctldLogFile={d}/slurmctld.log
SlurmdLogFile={d}/slurmd.log
MaxArraySize={self.max_array}
MaxJobCount=100000
SchedulerParameters=defer_batch,sched_interval=1
InactiveLimit=0
KillWait=5
MinJobAge=5
Waittime=0
NodeName={self.host} NodeAddr=127.0.0.1 CPUs={self.cpus} RealMemory={self.memory_mb} State=UNKNOWN
PartitionName=test Nodes={self.host} Default=YES MaxTime=INFINITE State=UP
"""
        (d / "slurm.conf").write_text(text)

    def env(self):
        env = dict(os.environ)
        env["SLURM_CONF"] = str(self.dir / "slurm.conf")
        return env

    @staticmethod
    def _free_port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def start(self):
        why = available()
        if why:
            raise RuntimeError(why)
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="tavix-slurm-"))
        for sub in ("state", "spool", "munge"):
            (self.dir / sub).mkdir()
        self.socket = self.dir / "munge" / "munge.socket.2"
        self.ctld_port = self._free_port()
        self.d_port = self._free_port()
        self._conf()
        # munged: its own socket, pid and log in the temporary folder, as munge
        munge = pwd.getpwnam("munge")
        mdir = self.dir / "munge"
        os.chown(mdir, munge.pw_uid, munge.pw_gid)
        os.chmod(self.dir, 0o755)
        # a munged of its own, on a socket in the temporary folder (AuthInfo),
        # so that no other munged or Slurm on this machine is touched
        self._spawn("munged", ["runuser", "-u", "munge", "--", _tool("munged"),
                               "--foreground", f"--socket={self.socket}",
                               f"--pid-file={mdir}/munged.pid", f"--log-file={mdir}/munged.log",
                               f"--seed-file={mdir}/munged.seed", "--force"])
        self._wait(lambda: self._munge_alive(self.socket), "munged")
        conf = str(self.dir / "slurm.conf")
        self._spawn("slurmctld", [_tool("slurmctld"), "-D", "-f", conf])
        self._spawn("slurmd", [_tool("slurmd"), "-D", "-f", conf])
        self._wait(self._node_ready, "the node to become idle")
        return self

    def _munge_alive(self, sock):
        for name, p in self.procs:
            if p.poll() is not None:
                raise RuntimeError(f"{name} ended at start (status {p.returncode}); see "
                                   f"{self.dir}/{name}.out")
        if shutil.which("munge") is None:
            return pathlib.Path(sock).exists()
        p = subprocess.run(["munge", f"--socket={sock}", "-n"], capture_output=True)
        return p.returncode == 0

    def _spawn(self, name, cmd):
        log = open(self.dir / f"{name}.out", "wb")
        p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=self.env(), start_new_session=True)
        log.close()
        self.procs.append((name, p))

    def _node_ready(self):
        for name, p in self.procs:
            if p.poll() is not None:
                raise RuntimeError(f"{name} ended at start (status {p.returncode}); see "
                                   f"{self.dir}/{name}.out and its log file")
        p = subprocess.run(["sinfo", "-h", "-o", "%T"], capture_output=True, text=True,
                           env=self.env())
        return p.returncode == 0 and p.stdout.strip().startswith("idle")

    def _wait(self, ready, what):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if ready():
                return
            time.sleep(0.5)
        raise RuntimeError(f"Slurm test cluster: timed out waiting for {what} ({self.dir})")

    def stop(self):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                # munged runs under runuser: signal the munged process, not the wrapper
                target = p.pid
                if name == "munged":
                    pid_file = self.dir / "munge" / "munged.pid"
                    try:
                        target = int(pid_file.read_text().strip())
                    except (OSError, ValueError):
                        target = p.pid
                try:
                    os.kill(target, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.kill(p.pid, signal.SIGKILL)
                    p.wait()
        self.procs = []
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()
