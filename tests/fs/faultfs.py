#!/usr/bin/python3
"""A pass-through FUSE file system that fails chosen operations, for the placement tests.

Usage: faultfs.py ROOT MOUNTPOINT CONTROL

Every file of MOUNTPOINT is the file of the same name under ROOT. CONTROL is a JSON file, read
again whenever it changes, that says what goes wrong:

  {"fail": [{"op": "write", "errno": "EIO", "match": "incoming-", "after": 0}],
   "refuse_links": true,              # link() gives EPERM, as on FAT
   "refuse_names": "[^ -~]|[\"*:<>?\\\\|]",  # a regex: creating such a name gives EPERM
   "stale_reads": true}               # a read through a descriptor that wrote gives old bytes

A rule fails the operation `op` (getattr, create, open, write, flush, fsync, release, rename,
link, unlink, mkdir, truncate, utimens, read) on paths containing `match` with `errno`, once
`after` such operations have passed. Like many FUSE file systems it knows no RENAME_NOREPLACE
(the FUSE 2 interface of fusepy has no rename flags: the kernel answers EINVAL).
"""
import errno
import json
import os
import re
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations


class Control:
    def __init__(self, path):
        self.path = path
        self.stamp = None
        self.lock = threading.Lock()
        self.rules = []
        self.counts = {}
        self.refuse_links = False
        self.refuse_names = None
        self.stale_reads = False

    def refresh(self):
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except OSError:
            stamp = None
        if stamp == self.stamp:
            return
        self.stamp = stamp
        config = {}
        if stamp is not None:
            try:
                with open(self.path) as f:
                    config = json.load(f)
            except (OSError, ValueError):
                config = {}
        self.rules = config.get("fail", [])
        self.counts = {}
        self.refuse_links = bool(config.get("refuse_links", False))
        names = config.get("refuse_names")
        self.refuse_names = re.compile(names) if names else None
        self.stale_reads = bool(config.get("stale_reads", False))

    def check(self, op, path):
        with self.lock:
            self.refresh()
            for i, rule in enumerate(self.rules):
                if rule.get("op") != op or rule.get("match", "") not in path:
                    continue
                seen = self.counts.get(i, 0)
                self.counts[i] = seen + 1
                if seen >= int(rule.get("after", 0)):
                    raise FuseOSError(getattr(errno, rule.get("errno", "EIO")))

    def name_refused(self, path):
        with self.lock:
            self.refresh()
            return self.refuse_names is not None and self.refuse_names.search(os.path.basename(path)) is not None


class FaultFs(Operations):
    def __init__(self, root, control):
        self.root = os.path.realpath(root)
        self.control = control
        self.wrote = set()  # descriptors that wrote
        self.guard = threading.Lock()

    def full(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def checked(self, op, path):
        self.control.check(op, path)
        return self.full(path)

    # ---- attributes and folders ----
    def getattr(self, path, fh=None):
        st = os.lstat(self.checked("getattr", path))
        keys = ("st_atime", "st_ctime", "st_gid", "st_mode", "st_mtime", "st_nlink", "st_size", "st_uid",
                "st_blocks", "st_ino")
        attrs = {key: getattr(st, key) for key in keys}
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.full(path))

    def access(self, path, mode):
        if not os.access(self.full(path), mode):
            raise FuseOSError(errno.EACCES)

    def mkdir(self, path, mode):
        if self.control.name_refused(path):
            raise FuseOSError(errno.EPERM)
        return os.mkdir(self.checked("mkdir", path), mode)

    def rmdir(self, path):
        return os.rmdir(self.full(path))

    def chmod(self, path, mode):
        return os.chmod(self.full(path), mode)

    def chown(self, path, uid, gid):
        return os.chown(self.full(path), uid, gid)

    def utimens(self, path, times=None):
        return os.utime(self.checked("utimens", path), times)

    def statfs(self, path):
        st = os.statvfs(self.full(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files", "f_flag",
                "f_frsize", "f_namemax")
        return {key: getattr(st, key) for key in keys}

    def readlink(self, path):
        return os.readlink(self.full(path))

    def symlink(self, target, source):
        return os.symlink(source, self.full(target))

    # ---- names ----
    def unlink(self, path):
        return os.unlink(self.checked("unlink", path))

    def rename(self, old, new):
        if self.control.name_refused(new):
            raise FuseOSError(errno.EPERM)
        self.control.check("rename", old)
        return os.rename(self.full(old), self.checked("rename", new))

    def link(self, target, source):
        if self.control.refuse_links_now():
            raise FuseOSError(errno.EPERM)
        if self.control.name_refused(target):
            raise FuseOSError(errno.EPERM)
        return os.link(self.full(source), self.checked("link", target))

    # ---- files ----
    def open(self, path, flags):
        return os.open(self.checked("open", path), flags)

    def create(self, path, mode, fi=None):
        if self.control.name_refused(path):
            raise FuseOSError(errno.EPERM)
        return os.open(self.checked("create", path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, length, offset, fh):
        self.control.check("read", path)
        with self.guard:
            stale = self.control.stale_reads and fh in self.wrote
        if stale:
            return b"\0" * min(length, max(0, os.fstat(fh).st_size - offset))
        return os.pread(fh, length, offset)

    def write(self, path, data, offset, fh):
        self.control.check("write", path)
        with self.guard:
            self.wrote.add(fh)
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        self.control.check("truncate", path)
        with open(self.full(path), "r+") as f:
            f.truncate(length)

    def flush(self, path, fh):
        self.control.check("flush", path)
        return 0

    def release(self, path, fh):
        with self.guard:
            self.wrote.discard(fh)
        os.close(fh)
        self.control.check("release", path)
        return 0

    def fsync(self, path, datasync, fh):
        self.control.check("fsync", path)
        return os.fdatasync(fh) if datasync else os.fsync(fh)


def refuse_links_now(self):
    with self.lock:
        self.refresh()
        return self.refuse_links


Control.refuse_links_now = refuse_links_now


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    root, mountpoint, control = sys.argv[1:]
    FUSE(FaultFs(root, Control(control)), mountpoint, foreground=True, nothreads=False, default_permissions=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
