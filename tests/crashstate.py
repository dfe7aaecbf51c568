"""What a power cut can leave of the files a call writes.

A call is recorded under strace (-f, descriptors resolved with -y) in a
child forked from the test process, and its system calls below one
directory are read into a log of operations:

- entry operations, each changing names of one or two directories
  (create, link, unlink, rename, exchange, mkdir, rmdir), and
- data operations on a file (each write in 4 KiB blocks, a truncation),

with the flushes that make them durable, under the strict model that
crash-consistency studies assume: a file's data is durable once that file
is fsynced (or fdatasynced), a directory entry once its directory is
fsynced, and anything not yet durable may or may not be on the disk, in
any subset, a write possibly torn (some of its blocks only). What stands
before the call counts as durable.

After each recorded call, and so after the call that is tested returns,
check() builds crash states from the durable operations and a choice of the
pending ones: none, all, each alone, all but each, each prefix in the
order made, every subset where there are few, and every pending write torn.
Each output name in each state is then one of:

    old      what was there before the call
    nothing  nothing, where nothing was before
    new      a file the call made and put at that name, all its data written
    missing  nothing, where something was before
    torn     a file the call wrote, without all its data
    other    anything else

A file is told by its inode and its writes, not by its bytes: which bytes a
write carries is not read from the log (copy_file_range shows none), so the
test checks the real outcome's bytes itself. The recorded calls are
assumed to follow no links inside the directory and to rename no
directory; the reader refuses what it does not understand."""

import codecs
import itertools
import os
import re
import shutil
import stat
import subprocess

import forking

BLOCK = 4096

# Every call that names, writes, moves a position or flushes; "?": a name
# that one processor lacks (open, link on aarch64) is no error.
TRACED = ("openat openat2 open creat close dup dup2 dup3 fcntl mkdir mkdirat link linkat rename renameat "
          "renameat2 unlink unlinkat rmdir write pwrite64 writev pwritev pwritev2 copy_file_range "
          "sendfile ftruncate truncate fallocate lseek fsync fdatasync sync syncfs getppid").split()

_LINE = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+|0x[0-9a-f]+|\?)")
_FD_PATH = re.compile(r"<[^<>\"]*>(\(deleted\))?")
_FD = re.compile(r"^(-?\d+|AT_FDCWD)<(.*)>(\(deleted\))?$")


def record(root, work, setup, log):
    """Runs setup() then work() in a forked child traced by strace, which
    writes its log to `log`: (work's exit status, the child's output and
    strace's errors). `root` is only where the output goes."""
    with open(os.path.join(os.path.dirname(log), "output"), "w+b") as capture:
        pid = forking.forked(setup, work, capture, True)
        tracer = subprocess.Popen(
            [shutil.which("strace"), "-f", "-y", "-qq", "-s", "256", "-o", log,
             "-e", "trace=" + ",".join("?" + c for c in TRACED),
             "-e", "inject=getppid:retval=%d" % forking.TRACED, "-p", str(pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        status = forking.wait_for(pid, tracer)
        traced = tracer.communicate(timeout=60)[1].decode("utf-8", "replace")
        capture.seek(0)
        return status, capture.read().decode("utf-8", "backslashreplace") + traced


def snapshot(root):
    """The kind of every name below `root` (and of root): "dir", "file" or "other"."""
    found = {}
    for d, dirs, files in os.walk(root):
        found[d] = "dir"
        for name in dirs + files:
            path = os.path.join(d, name)
            mode = os.lstat(path).st_mode
            found[path] = "dir" if stat.S_ISDIR(mode) else "file" if stat.S_ISREG(mode) else "other"
    return found


def _split(args):
    """strace's argument list split at its top-level commas."""
    parts, depth, quoted, escaped, start = [], 0, False, False, 0
    for i, c in enumerate(args):
        if quoted:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(args[start:i].strip())
            start = i + 1
    parts.append(args[start:].strip())
    return parts


def _text(arg):
    """A quoted strace string, unescaped."""
    if arg.endswith("..."):
        raise ValueError("a name cut short in the log: " + arg)
    return codecs.escape_decode(arg[1:-1].encode())[0].decode("utf-8", "surrogateescape")


class Log(object):
    """The operations below `root` of one recorded call, read from strace's
    log, given what was below root before it (snapshot())."""

    def __init__(self, root, before, text):
        self.root = root
        self.names, self.kind, self.baseline, self.old = {}, {}, {}, {}
        self.ops = []           # dicts: kind ("entry" or "data"), text, owners, and the change
        self.points = []        # (number of ops, the call's text) after each call that changed something
        self.fds, self.cwd = {}, root
        self.data_of = {}       # inode: its data operations
        self.placed = {}        # path: the inodes the call put there, in order
        self.made = set()       # inodes the call made
        self._serial = itertools.count()
        for path in sorted(before):
            inode = self._inode(before[path])
            self.names[path] = inode
            self.old[path] = inode
            if path != root:
                self.baseline[(self.names[os.path.dirname(path)], os.path.basename(path))] = inode
        self.final = {}
        self._read(text)
        self.final = dict(self.names)

    # ---- reading ----

    def _inode(self, kind):
        inode = next(self._serial)
        self.kind[inode] = kind
        return inode

    def _ours(self, path):
        return path == self.root or path.startswith(self.root + "/")

    def _path(self, dirarg, name):
        if name.startswith("/"):
            return os.path.normpath(name)
        m = _FD.match(dirarg) if dirarg is not None else None
        base = m.group(2) if m else self.cwd
        return os.path.normpath(os.path.join(base, name))

    def _fd(self, arg):
        m = _FD.match(arg)
        return int(m.group(1)) if m and m.group(1) != "AT_FDCWD" else None

    def _op(self, kind, text, owners, **change):
        op = dict(kind=kind, text=text, owners=set(owners), durable_at=None, **change)
        if not op["owners"]:
            op["durable_at"] = -1
        self.ops.append(op)
        if kind == "data":
            self.data_of.setdefault(change["inode"], []).append(len(self.ops) - 1)
        return op

    def _entry(self, text, changes):
        """Changes of names ((directory's inode, name), inode or None), made as one."""
        self._op("entry", text, {key[0] for key, _ in changes}, changes=changes)

    def _parent(self, path):
        parent = self.names.get(os.path.dirname(path))
        if parent is None:
            raise ValueError("a name in a directory the log does not know: " + path)
        return parent, os.path.basename(path)

    def _place(self, path, inode):
        self.names[path] = inode
        if inode in self.made or self.data_of.get(inode):
            self.placed.setdefault(path, []).append(inode)

    def _write(self, arg, length, offset=None):
        fd = self._fd(arg)
        if fd not in self.fds:
            m = _FD.match(arg)
            if m and self._ours(m.group(2).rsplit("/#", 1)[0]):
                raise ValueError("a write to a file the log did not see opened: " + arg)
            return False
        if length <= 0:
            return False
        desc = self.fds[fd]
        inode, start = desc[0], desc[1] if offset is None else offset
        if self.kind[inode] != "file":
            return False
        if offset is None:
            desc[1] += length
        blocks = (start + length - 1) // BLOCK - start // BLOCK + 1
        self._op("data", "write %d bytes to %s" % (length, desc[2]), {inode}, inode=inode, blocks=blocks)
        return True

    def _flush(self, inode):
        """Every operation owned by `inode` so far becomes durable at the next point."""
        for op in self.ops:
            if op["durable_at"] is None and inode in op["owners"]:
                op["owners"].discard(inode)
                if not op["owners"]:
                    op["durable_at"] = len(self.points)

    def _read(self, text):
        started = {}
        for line in text.splitlines():
            if line.endswith("<unfinished ...>"):
                started[line.split(None, 1)[0]] = line[:-len("<unfinished ...>")].rstrip()
                continue
            resumed = re.match(r"^(\d+)\s+<\.\.\. \w+ resumed>(.*)$", line)
            if resumed:
                line = started.pop(resumed.group(1), "") + resumed.group(2)
            m = _LINE.match(line)
            if not m or m.group(4) == "?" or m.group(4).startswith("-"):
                continue
            before = len(self.ops), sum(op["durable_at"] is not None for op in self.ops)
            self._call(m.group(2), _split(m.group(3)), int(m.group(4), 0), line)
            if (len(self.ops), sum(op["durable_at"] is not None for op in self.ops)) != before:
                self.points.append((len(self.ops), _FD_PATH.sub("", line.split(None, 1)[1])))
        self.points.append((len(self.ops), "(the call returned)"))

    def _call(self, call, args, ret, line):
        short = lambda path: os.path.relpath(path, self.root)  # noqa: E731
        if call in ("openat", "openat2", "open", "creat"):
            dirarg, args = (args[0], args[1:]) if call.startswith("openat") else (None, args)
            path = self._path(dirarg, _text(args[0]))
            flags = args[1] if call != "creat" else "O_CREAT|O_TRUNC"
            if not self._ours(path):
                return
            if "O_TMPFILE" in flags:
                inode = self._inode("file")
                self.made.add(inode)
                self.fds[ret] = [inode, 0, short(path) + "/(unnamed)"]
                return
            if path in self.names:
                inode = self.names[path]
                if "O_TRUNC" in flags and self.kind[inode] == "file":
                    self._op("data", "truncate " + short(path), {inode}, inode=inode, blocks=1)
            else:
                inode = self._inode("file")
                self.made.add(inode)
                self._entry("create " + short(path), [(self._parent(path), inode)])
                self._place(path, inode)
            self.fds[ret] = [inode, 0, short(path)]
        elif call == "close":
            self.fds.pop(self._fd(args[0]), None)
        elif call in ("dup", "dup2", "dup3") or (call == "fcntl" and args[1].startswith("F_DUPFD")):
            old = self._fd(args[0])
            if old in self.fds:
                self.fds[ret] = self.fds[old]
        elif call in ("mkdir", "mkdirat"):
            path = self._path(args[0], _text(args[1])) if call == "mkdirat" else self._path(None, _text(args[0]))
            if self._ours(path):
                inode = self._inode("dir")
                self.made.add(inode)
                self._entry("mkdir " + short(path), [(self._parent(path), inode)])
                self.names[path] = inode
        elif call in ("link", "linkat"):
            if call == "link":
                src_arg, dst = _text(args[0]), self._path(None, _text(args[1]))
                src = self.names.get(self._path(None, src_arg))
            else:
                src_arg, dst = _text(args[1]), self._path(args[2], _text(args[3]))
                if src_arg.startswith("/proc/self/fd/"):
                    src = self.fds.get(int(src_arg.rsplit("/", 1)[1]), [None])[0]
                elif src_arg == "" and "AT_EMPTY_PATH" in args[4]:
                    src = self.fds.get(self._fd(args[0]), [None])[0]
                else:
                    src = self.names.get(self._path(args[0], src_arg))
            if self._ours(dst):
                if src is None:
                    raise ValueError("a link to a file the log does not know: " + line)
                self._entry("link %s" % short(dst), [(self._parent(dst), src)])
                self._place(dst, src)
        elif call in ("rename", "renameat", "renameat2"):
            if call == "rename":
                src, dst, flags = self._path(None, _text(args[0])), self._path(None, _text(args[1])), ""
            else:
                src, dst = self._path(args[0], _text(args[1])), self._path(args[2], _text(args[3]))
                flags = args[4] if call == "renameat2" else ""
            if not (self._ours(src) or self._ours(dst)):
                return
            moved = self.names[src]
            if self.kind[moved] == "dir":
                raise ValueError("a directory renamed: " + line)
            if "RENAME_EXCHANGE" in flags:
                other = self.names[dst]
                self._entry("exchange %s %s" % (short(src), short(dst)),
                            [(self._parent(dst), moved), (self._parent(src), other)])
                self._place(dst, moved)
                self._place(src, other)
            else:
                self._entry("rename %s to %s" % (short(src), short(dst)),
                            [(self._parent(dst), moved), (self._parent(src), None)])
                del self.names[src]
                self._place(dst, moved)
        elif call in ("unlink", "unlinkat", "rmdir"):
            path = self._path(args[0], _text(args[1])) if call == "unlinkat" else self._path(None, _text(args[0]))
            if self._ours(path):
                self._entry("remove " + short(path), [(self._parent(path), None)])
                del self.names[path]
        elif call in ("write", "writev"):
            self._write(args[0], ret)
        elif call in ("pwrite64", "pwritev", "pwritev2"):
            self._write(args[0], ret, int(args[3]))
        elif call == "copy_file_range":
            where = args[3]
            self._write(args[2], ret, None if where == "NULL" else int(where.strip("[]")))
        elif call == "sendfile":
            self._write(args[0], ret)
        elif call in ("ftruncate", "fallocate"):
            fd = self._fd(args[0])
            if fd in self.fds and self.kind[self.fds[fd][0]] == "file":
                inode = self.fds[fd][0]
                self._op("data", "%s %s" % (call, self.fds[fd][2]), {inode}, inode=inode, blocks=1)
        elif call == "truncate":
            path = self._path(None, _text(args[0]))
            if path in self.names:
                inode = self.names[path]
                self._op("data", "truncate " + short(path), {inode}, inode=inode, blocks=1)
        elif call == "lseek":
            fd = self._fd(args[0])
            if fd in self.fds:
                self.fds[fd][1] = ret
        elif call in ("fsync", "fdatasync"):
            fd = self._fd(args[0])
            if fd in self.fds:
                self._flush(self.fds[fd][0])
        elif call in ("sync", "syncfs"):
            for inode in list(self.kind):
                self._flush(inode)

    # ---- crash states ----

    def _choices(self, pending):
        """Which pending operations a crash state keeps: {index: "whole" or "torn"}."""
        n = len(pending)
        picks = [(), tuple(pending)]
        picks += [(i,) for i in pending]
        picks += [tuple(j for j in pending if j != i) for i in pending]
        picks += [tuple(pending[:k]) for k in range(1, n)]
        if n <= 6:
            picks += [c for r in range(2, n - 1) for c in itertools.combinations(pending, r)]
        seen = set()
        for pick in picks:
            if pick not in seen:
                seen.add(pick)
                yield {i: "whole" for i in pick}
        for k, i in enumerate(pending):
            if self.ops[i]["kind"] == "data" and self.ops[i]["blocks"] > 1:
                everything = {j: "whole" for j in pending}
                everything[i] = "torn"
                yield everything
                prefix = {j: "whole" for j in pending[:k]}
                prefix[i] = "torn"
                yield prefix

    def _state(self, count, kept):
        entries = dict(self.baseline)
        written = {}
        for i in range(count):
            op = self.ops[i]
            how = kept.get(i)
            if how is None:
                continue
            if op["kind"] == "entry":
                for key, inode in op["changes"]:
                    if inode is None:
                        entries.pop(key, None)
                    else:
                        entries[key] = inode
            else:
                written[i] = how
        return entries, written

    def _what(self, path, entries, written):
        """(label, inode) of `path` in a crash state."""
        inode = self.old[self.root]
        for part in os.path.relpath(path, self.root).split("/"):
            inode = entries.get((inode, part))
            if inode is None:
                return ("nothing" if path not in self.old else "missing"), None
        done = [written.get(i) for i in self.data_of.get(inode, [])]
        if inode == self.old.get(path) and not any(done):
            return "old", inode
        if all(d == "whole" for d in done) and (inode in self.placed.get(path, [])
                                                or (done and inode == self.final.get(path))):
            return "new", inode
        if inode in self.made or any(done):
            return "torn", inode
        return "other", inode

    def check(self, outputs, succeeded):
        """The faults of the recorded call: a list of (point, call, path,
        label, state) where a crash right after `call` (the point-th) can
        leave output `path` as `label` although it must be old, nothing
        or new before the call returns, and after it new (`succeeded`: the
        file the call left there) or else old or nothing."""
        faults, seen = [], set()
        last = len(self.points) - 1
        for p, (count, call) in enumerate(self.points):
            durable = {i for i in range(count) if self.ops[i]["durable_at"] is not None
                       and self.ops[i]["durable_at"] <= p}
            pending = [i for i in range(count) if i not in durable]
            for choice in self._choices(pending):
                kept = dict.fromkeys(durable, "whole")
                kept.update(choice)
                entries, written = self._state(count, kept)
                for path in outputs:
                    label, inode = self._what(path, entries, written)
                    if p < last:
                        fine = label in ("old", "nothing", "new")
                    elif succeeded:
                        fine = label == "new" and inode == self.final.get(path)
                    else:
                        fine = label in ("old", "nothing")
                    if not fine and (p, path, label) not in seen:
                        seen.add((p, path, label))
                        kept_text = [self.ops[i]["text"] + (" (torn)" if choice[i] == "torn" else "")
                                     for i in pending if i in choice]
                        lost = [self.ops[i]["text"] for i in pending if i not in choice]
                        faults.append((p, call, os.path.relpath(path, self.root), label,
                                       "pending and kept: %s; lost: %s" % (
                                           ", ".join(kept_text) or "none",
                                           ", ".join(lost[:3]) + (" and %d more" % (len(lost) - 3)
                                                                  if len(lost) > 3 else "") or "none")))
        return faults


def describe(faults, limit=8):
    """The faults as lines to read."""
    lines = ["%d fault(s):" % len(faults)]
    for p, call, path, label, state in faults[:limit]:
        lines.append("  after #%d %s: %s %s (%s)" % (p, call[:100], path, label, state))
    return "\n".join(lines)
