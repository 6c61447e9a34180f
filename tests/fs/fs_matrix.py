#!/usr/bin/python3
"""Backups onto the file systems people keep them on, end to end: the real pomsy-ferrow and the
quen-phone command, with the backup folder on a loop image or a FUSE mount.

Usage: fs_matrix.py --app PATH --phone PATH --faultfs PATH KIND
KIND: ext4, xfs, btrfs, ntfs, exfat, fat, sshfs, faultfs.

On each: names with "*:<>?\\|, a trailing dot and a trailing space, CON.jpg, two names that differ
only in case, a 240-byte name, non-ASCII names, a folder with refused characters, a 20 MB file; a
second offer of every file; every receipt checked by the phone (its signature) and by hashing the
stored bytes. Then the drive is unmounted and mounted again while the app runs, and a second round
runs; then the drive is pulled (lazily unmounted) during a transfer: the phone is refused, nothing
is created on the disk underneath, and backups go on once the drive is back. On the
fault-injecting file system, EIO and ENOSPC at each step give no receipt and leave nothing under a
final name.

Needs root and /dev/fuse: exits 77 (skipped) with a message otherwise.
"""
import argparse
import ctypes
import errno
import hashlib
import json
import os
import queue
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
PHONE_NAME = "Ana\u2019s phone"  # FAT drivers that take only ASCII store it as "Ana_s phone"
BIG = 20 * 1000 * 1000


class Failed(Exception):
    pass


def run(*argv, check=True, timeout=120, **kw):
    result = subprocess.run(list(argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=timeout, **kw)
    if check and result.returncode != 0:
        raise Failed(f"{' '.join(map(str, argv))} exited {result.returncode}:\n{result.stdout}")
    return result


def sha256(path):
    h = hashlib.sha256()
    # A fresh descriptor, its pages dropped first: what the file system serves, not a cache.
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        while True:
            piece = os.read(fd, 1 << 20)
            if not piece:
                break
            h.update(piece)
    finally:
        os.close(fd)
    return h.hexdigest()


# ---- mounts ------------------------------------------------------------------------------------

class Mount:
    """One drive: made once, mounted at `point`, unmounted, mounted again."""

    fuse = False

    def __init__(self, work, point):
        self.work = work
        self.point = point
        self.image = os.path.join(work, "drive.img")
        self.daemon = None

    def make(self):
        pass

    def mount(self):
        raise NotImplementedError

    def unmount(self, lazy=False):
        run("umount", *(["-l"] if lazy else []), self.point)

    def released(self):
        """Whether a lazily unmounted drive is let go of by everything (safe to mount again)."""
        return self.daemon is None or self.daemon.poll() is not None

    def wait_released(self, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.released():
                return
            time.sleep(0.2)
        raise Failed("the pulled drive is still in use a minute later (a descriptor held open?)")

    def close(self):
        subprocess.run(["umount", self.point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class LoopMount(Mount):
    def __init__(self, work, point, mkfs, size):
        super().__init__(work, point)
        self.mkfs = mkfs
        self.size = size

    def make(self):
        with open(self.image, "wb") as f:
            f.truncate(self.size)
        run(*self.mkfs, self.image)

    def mount(self):
        run("mount", "-o", "loop", self.image, self.point)

    def released(self):
        return run("losetup", "-j", self.image, check=False).stdout.strip() == ""


class FuseMount(Mount):
    fuse = True

    def start(self, argv):
        self.daemon = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            if os.path.ismount(self.point):
                return
            if self.daemon.poll() is not None:
                raise Failed(f"{argv[0]} exited {self.daemon.returncode} before mounting")
            time.sleep(0.05)
        raise Failed(f"{argv[0]} did not mount in 20 s")

    def start_detaching(self, argv):
        """For drivers that always run in the background: their process is found by its mount point."""
        run(*argv)
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if self.point.encode() in args and args[0].endswith(os.path.basename(argv[0]).encode()):
                self.daemon = Detached(int(entry))
                return
        raise Failed(f"no process of {argv[0]} serves {self.point}")

    def unmount(self, lazy=False):
        run("fusermount", "-u", *(["-z"] if lazy else []), self.point)
        if not lazy:
            self.daemon.wait(30)

    def close(self):
        subprocess.run(["fusermount", "-u", "-z", self.point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.daemon and self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()


class Detached:
    """A background driver's process, as much of Popen as the mounts use."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        return None if os.path.exists(f"/proc/{self.pid}") else 0

    def wait(self, seconds):
        deadline = time.time() + seconds
        while self.poll() is None:
            if time.time() > deadline:
                raise subprocess.TimeoutExpired(str(self.pid), seconds)
            time.sleep(0.05)
        return 0

    def terminate(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except OSError:
            pass

    kill = terminate


class NtfsMount(FuseMount):
    def make(self):
        with open(self.image, "wb") as f:
            f.truncate(384 << 20)
        run("mkfs.ntfs", "-F", "-Q", self.image)

    def mount(self):
        self.start_detaching(["ntfs-3g", self.image, self.point])


class FatMount(FuseMount):
    def make(self):
        with open(self.image, "wb") as f:
            f.truncate(384 << 20)
        run("mkfs.vfat", "-F", "32", self.image)

    def mount(self):
        self.start(["fusefat", "-f", "-o", "rw+", self.image, self.point])


class ExfatMount(FuseMount):
    loop = None

    def make(self):
        with open(self.image, "wb") as f:
            f.truncate(384 << 20)
        run("mkfs.exfat", self.image)
        self.loop = run("losetup", "-f", "--show", self.image).stdout.strip()

    def mount(self):
        self.start_detaching(["mount.exfat-fuse", self.loop, self.point])

    def close(self):
        super().close()
        if self.loop:
            subprocess.run(["losetup", "-d", self.loop], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class SshfsMount(FuseMount):
    """sshfs to a throw-away sshd on loopback, serving a folder of the work area."""

    sshd = None

    def make(self):
        self.served = os.path.join(self.work, "served")
        os.makedirs(self.served)
        keys = os.path.join(self.work, "ssh")
        os.makedirs(keys)
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(keys, "host"))
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(keys, "client"))
        shutil.copy(os.path.join(keys, "client.pub"), os.path.join(keys, "authorized"))
        self.port = free_port()
        config = os.path.join(keys, "sshd_config")
        with open(config, "w") as f:
            f.write(f"ListenAddress 127.0.0.1:{self.port}\nHostKey {keys}/host\nAuthorizedKeysFile {keys}/authorized\n"
                    "PermitRootLogin prohibit-password\nPasswordAuthentication no\nStrictModes no\nUsePAM no\n"
                    f"PidFile {keys}/sshd.pid\nSubsystem sftp internal-sftp\n")
        os.makedirs("/run/sshd", exist_ok=True)
        self.sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.client_key = os.path.join(keys, "client")
        time.sleep(0.5)

    def mount(self):
        self.start(["sshfs", "-f", f"root@127.0.0.1:{self.served}", self.point, "-p", str(self.port), "-o",
                    f"IdentityFile={self.client_key},StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,"
                    "BatchMode=yes"])

    def close(self):
        super().close()
        if self.sshd:
            self.sshd.terminate()
            self.sshd.wait(10)


class FaultMount(FuseMount):
    def __init__(self, work, point, faultfs):
        super().__init__(work, point)
        self.faultfs = faultfs
        self.backing = os.path.join(work, "backing")
        self.control = os.path.join(work, "faults.json")

    def make(self):
        os.makedirs(self.backing)
        self.set()

    def set(self, fail=()):
        # Like FAT: no hard links, no RENAME_NOREPLACE, FAT's names refused; a read through a
        # descriptor that wrote serves stale bytes.
        config = {"refuse_links": True, "refuse_names": "[^ -~]|[\"*:<>?\\\\|]", "stale_reads": True,
                  "fail": list(fail)}
        tmp = self.control + ".new"
        with open(tmp, "w") as f:
            json.dump(config, f)
        os.replace(tmp, self.control)

    def mount(self):
        self.start(["/usr/bin/python3", self.faultfs, self.backing, self.point, self.control])


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_mount(kind, work, point, faultfs):
    if kind == "ext4":
        return LoopMount(work, point, ["mkfs.ext4", "-q", "-F"], 384 << 20)
    if kind == "xfs":
        return LoopMount(work, point, ["mkfs.xfs", "-q", "-f"], 384 << 20)
    if kind == "btrfs":
        return LoopMount(work, point, ["mkfs.btrfs", "-q", "-f"], 384 << 20)
    if kind == "ntfs":
        return NtfsMount(work, point)
    if kind == "exfat":
        return ExfatMount(work, point)
    if kind == "fat":
        return FatMount(work, point)
    if kind == "sshfs":
        return SshfsMount(work, point)
    if kind == "faultfs":
        return FaultMount(work, point, faultfs)
    raise SystemExit(f"unknown kind {kind}")


TOOLS = {"ext4": ["mkfs.ext4"], "xfs": ["mkfs.xfs"], "btrfs": ["mkfs.btrfs"], "ntfs": ["mkfs.ntfs", "ntfs-3g"],
         "exfat": ["mkfs.exfat", "mount.exfat-fuse"], "fat": ["mkfs.vfat", "fusefat"],
         "sshfs": ["sshfs", "/usr/sbin/sshd", "ssh-keygen"], "faultfs": ["fusermount"]}


# ---- what the file system refuses ----------------------------------------------------------------

def probe(folder):
    """What the file system takes of the calls placement may use, as one line."""
    libc = ctypes.CDLL(None, use_errno=True)
    said = []

    def outcome(result):
        return "ok" if result == 0 else errno.errorcode.get(ctypes.get_errno(), "?")

    a, b, c = (os.path.join(folder, n) for n in (".probe-a", ".probe-b", ".probe-c"))
    with open(a, "wb") as f:
        f.write(b"x")
    libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    said.append("renameat2(NOREPLACE) " + outcome(libc.renameat2(-100, a.encode(), -100, b.encode(), 1)))
    if os.path.exists(b):
        os.rename(b, a)
    said.append("link " + outcome(libc.link(a.encode(), c.encode())))
    fd = os.open(a, os.O_WRONLY)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
    said.append("fallocate " + outcome(libc.fallocate(fd, 1, 0, 4096)))
    os.close(fd)
    tmp = libc.open(folder.encode(), os.O_TMPFILE | os.O_RDWR, 0o600)
    said.append("O_TMPFILE " + ("ok" if tmp >= 0 else errno.errorcode.get(ctypes.get_errno(), "?")))
    if tmp >= 0:
        os.close(tmp)
    refused = []
    for name in ["a*b", "CON.jpg", "dot.", "\u00e9t\u00e9", "x" * 240]:
        try:
            fd = os.open(os.path.join(folder, ".probe-" + name), os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            os.close(fd)
            os.unlink(os.path.join(folder, ".probe-" + name))
        except OSError as e:
            refused.append(f"{name[:12]!r}:{errno.errorcode.get(e.errno, e.errno)}")
    said.append("names refused: " + (", ".join(refused) if refused else "none"))
    for p in (a, b, c):
        if os.path.lexists(p):
            os.unlink(p)
    return "; ".join(said)


# ---- the desktop and the phone ---------------------------------------------------------------------

class Desktop:
    def __init__(self, app, work, folder):
        self.lines = []
        self.cond = threading.Condition()
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, "config", "QUEN Home"), exist_ok=True)
        with open(os.path.join(home, "config", "QUEN Home", "settings.json"), "w") as f:
            json.dump({"folder": folder, "updateCheckDelay": 3600}, f)
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_RUNTIME_DIR=runtime, HOME=home)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.process = subprocess.Popen([app, "--headless", "--port", "0", "--pair"], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, env=env)
        threading.Thread(target=self.read, daemon=True).start()
        port = self.wait(lambda l: re.search(r"^Listening for iPhones on port (\d+)\.$", l), 30)
        self.address = "127.0.0.1:" + port.group(1)
        self.payload = self.wait(lambda l: l.startswith("quen://pair?d=") and l, 30)

    def read(self):
        for line in self.process.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait(self, match, seconds):
        deadline = time.time() + seconds
        with self.cond:
            seen = 0
            while True:
                for line in self.lines[seen:]:
                    found = match(line)
                    if found:
                        return found
                seen = len(self.lines)
                left = deadline - time.time()
                if left <= 0:
                    raise Failed("the desktop did not say it in time:\n" + self.output())
                self.cond.wait(left)

    def output(self):
        with self.cond:
            return "\n".join(self.lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                raise Failed("the desktop did not end on SIGTERM")


class Phone:
    def __init__(self, tool, work, desktop):
        self.tool = tool
        self.state = os.path.join(work, "phone", "state.json")
        self.desktop = desktop

    def command(self, *args, timeout=180, check=True):
        result = run(self.tool, *args, "--address", self.desktop.address, "--state", self.state, "--timeout", "30",
                     check=False, timeout=timeout)
        if check and result.returncode != 0:
            raise Failed(f"quen-phone {args[0]} exited {result.returncode}:\n{result.stdout}\n--- desktop:\n"
                         + self.desktop.output())
        return result

    def receipts(self):
        with open(self.state) as f:
            return json.load(f).get("receipts", {})


# ---- the roll of the phone -------------------------------------------------------------------------

def write_file(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n


def make_roll(roll, rng, tag):
    names = [
        'quote"star*colon:lt<gt>q?back\\bar|.jpg',
        "trailing dot.jpg.",
        "trailing space.jpg ",
        "CON.jpg",
        "Case.jpg",
        "case.jpg",
        "n" * 236 + ".jpg",
        "\u00c9t\u00e9 \u2013 Ana\u2019s.heic",
        "Trips?*/Day 1./IMG_0001.jpg",
        "big.mov",
    ]
    files = []
    for name in names:
        path = os.path.join(roll, name)
        write_file(path, BIG if name == "big.mov" else rng.randrange(1, 300_000), rng)
        files.append(path)
    return files


def device_folder(folder):
    """The phone's device folder: its name, or the mapped name a file system took instead."""
    root = os.path.join(folder, "Pomsy")
    names = os.listdir(root) if os.path.isdir(root) else []
    if len(names) != 1:
        raise Failed(f"expected one device folder, found {names}")
    return os.path.join(root, names[0])


def check_receipts(phone, folder, files):
    """Every file of the roll has a receipt naming a stored file with its bytes."""
    receipts = phone.receipts()
    for path in files:
        key = os.path.abspath(path)
        if key not in receipts:
            raise Failed(f"no receipt for {path!r}")
        r = receipts[key]
        stored = os.path.join(device_folder(folder), r["path"])
        if not os.path.isfile(stored):
            raise Failed(f"receipt names {r['path']!r}, which is not stored")
        local = sha256(path)
        if r["sha256"] != local or sha256(stored) != local or os.path.getsize(stored) != os.path.getsize(path):
            raise Failed(f"{r['path']!r} does not hold the bytes of {path!r}")


def check_no_strays(folder, phone_hashes):
    """Nothing under a final name that is not one of the phone's files (no claim, nothing partial);
    no part file."""
    device = device_folder(folder)
    for top, dirs, names in os.walk(device):
        if top == device and ".quen" in dirs:
            dirs.remove(".quen")
        for name in names:
            path = os.path.join(top, name)
            if name.endswith(".quen-part"):
                raise Failed(f"part file left: {path}")
            if name.startswith("."):
                continue
            if sha256(path) not in phone_hashes:
                raise Failed(f"{path} is none of the phone's files (partial or wrong)")


def backup(phone, roll, expect_ok=True):
    result = phone.command("backup", roll, "--keep-folders", check=expect_ok)
    return result


def parse(output, word):
    return dict(re.findall(rf"^{word}  (.*) -> (.*)$", output, re.M))


# ---- the run ----------------------------------------------------------------------------------------

def round_of_backups(phone, folder, roll, files, label):
    first = backup(phone, roll)
    stored = parse(first.stdout, "stored")
    if len(stored) != len(files):
        raise Failed(f"{label}: {len(stored)} of {len(files)} stored:\n{first.stdout}")
    check_receipts(phone, folder, files)
    again = backup(phone, roll)
    had = parse(again.stdout, "already there")
    if had != stored:
        raise Failed(f"{label}: the second offer did not find every file where it was stored:\n{again.stdout}")
    phone.command("verify")
    return stored


def pull_during_transfer(mount, desktop, phone, folder, roll, rng):
    """The drive is lazily unmounted while a file arrives; the phone is refused, nothing is built
    on the disk underneath, and backups go on once the drive is back."""
    path = os.path.join(roll, "pulled.mov")
    write_file(path, 40 * 1000 * 1000, rng)
    quen = os.path.join(device_folder(folder), ".quen")
    started = subprocess.Popen([phone.tool, "backup", roll, "--keep-folders", "--address", desktop.address, "--state",
                                phone.state, "--timeout", "30"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        if any(n.startswith("incoming-") for n in os.listdir(quen)):
            break
        if started.poll() is not None:
            raise Failed("the phone finished before the drive could be pulled:\n" + started.stdout.read())
        time.sleep(0.01)
    mount.unmount(lazy=True)
    try:
        out, _ = started.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        started.kill()
        raise Failed("the phone hung after the drive was pulled")
    if started.returncode == 0 and "pulled.mov ->" in out:
        raise Failed("a file was receipted although its drive was pulled:\n" + out)
    # Nothing was built on the disk underneath the mount point.
    if os.listdir(folder):
        raise Failed(f"written under the mount point of the pulled drive: {os.listdir(folder)}")
    desktop.wait(lambda l: "Backups can't be stored in " + folder in l, 30)
    mount.wait_released()
    mount.mount()
    # Back without a restart.
    result = backup(phone, roll)
    if "pulled.mov ->" not in result.stdout:
        raise Failed("the pulled file was not stored once the drive was back:\n" + result.stdout)


def fault_rounds(mount, desktop, phone, folder, work, rng):
    """EIO and ENOSPC at each step of receiving and placing: no receipt, nothing under a final name."""
    steps = [("create", "incoming-"), ("write", "incoming-"), ("fsync", "incoming-"), ("flush", "incoming-"),
             ("rename", "incoming-"), ("create", None)]  # None: the claim of the file's final name
    hashes = set()
    for number, ((op, match), error) in enumerate((s, e) for s in steps for e in ("EIO", "ENOSPC")):
        roll = os.path.join(work, f"fault-roll-{number}")
        path = os.path.join(roll, f"fault {number} {op} {error}.jpg")
        write_file(path, 3 * 1000 * 1000, rng)
        hashes.add(sha256(path))
        mount.set([{"op": op, "errno": error, "match": match or os.path.basename(path)}])
        refused = backup(phone, roll, expect_ok=False)
        if os.path.abspath(path) in phone.receipts() or "stored  " in refused.stdout:
            raise Failed(f"{op} {error}: receipted anyway:\n{refused.stdout}")
        mount.set()
        for top, _, names in os.walk(device_folder(folder)):
            if os.path.basename(path) in names and ".quen" not in top:
                raise Failed(f"{op} {error}: a file under its final name:\n{refused.stdout}")
        result = backup(phone, roll)
        if os.path.basename(path) + " ->" not in result.stdout:
            raise Failed(f"{op} {error}: not stored once the fault was gone:\n{result.stdout}")
        print(f"  {op} on {match or 'the final name'}* {error}: no receipt (phone exit {refused.returncode}), stored once the fault "
              "was gone", flush=True)
    return hashes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--phone", required=True)
    parser.add_argument("--faultfs", required=True)
    parser.add_argument("kind")
    args = parser.parse_args()

    if os.geteuid() != 0:
        print("skipped: mounting loop images and FUSE file systems needs root")
        return SKIP
    if not os.path.exists("/dev/fuse"):
        print("skipped: /dev/fuse is missing (no FUSE in this machine)")
        return SKIP
    missing = [t for t in TOOLS[args.kind] if not shutil.which(t)]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed (scripts/install-deps installs them)")
        return SKIP

    work = tempfile.mkdtemp(prefix=f"pomsy-fs-{args.kind}-")
    point = os.path.join(work, "drive")
    os.makedirs(point)
    mount = make_mount(args.kind, work, point, args.faultfs)
    desktop = None
    rng = random.Random(15)
    started = time.time()
    try:
        mount.make()
        mount.mount()
        print(f"{args.kind}: {probe(point)}", flush=True)
        desktop = Desktop(args.app, work, point)
        phone = Phone(args.phone, work, desktop)
        os.makedirs(os.path.dirname(phone.state))
        phone.command("pair", desktop.payload, "--name", PHONE_NAME)

        roll = os.path.join(work, "roll")
        files = make_roll(roll, rng, "first")
        stored = round_of_backups(phone, point, roll, files, "round 1")
        for local, where in sorted(stored.items()):
            print(f"  {local[:60]!r} -> {where[:80]!r}", flush=True)

        # Unmounted and mounted again while the app runs: nothing of the drive is held open.
        mount.unmount()
        mount.mount()
        roll2 = os.path.join(work, "roll2")
        files2 = make_roll(roll2, rng, "second")
        round_of_backups(phone, point, roll2, files2, "round 2")

        phone_hashes = {sha256(f) for f in files + files2}
        if args.kind == "faultfs":
            phone_hashes |= fault_rounds(mount, desktop, phone, point, work, rng)

        pull_during_transfer(mount, desktop, phone, point, roll2, rng)
        phone_hashes.add(sha256(os.path.join(roll2, "pulled.mov")))
        check_receipts(phone, point, files + files2 + [os.path.join(roll2, "pulled.mov")])
        check_no_strays(point, phone_hashes)
        desktop.stop()
        print(f"{args.kind}: passed in {time.time() - started:.1f} s", flush=True)
        return 0
    except Failed as e:
        print(f"{args.kind}: FAILED: {e}", flush=True)
        if desktop:
            print("--- desktop output:\n" + desktop.output(), flush=True)
        return 1
    finally:
        if desktop and desktop.process.poll() is None:
            desktop.process.kill()
        mount.close()
        if not os.path.ismount(point):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
