"""The durable floor that the benchmarks of writes measure against, written
once: a new file written and fsynced, renamed over the old one, and its
directory fsynced, in plain Python."""
import os


def fsync_path(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def replace(write, path):
    """write(part) makes a new file beside `path`; it then replaces `path`
    durably."""
    part = path + ".part"
    write(part)
    fsync_path(part)
    os.rename(part, path)
    fsync_path(os.path.dirname(path) or ".")


def writer(data):
    """A write for replace(): `data` into a new file, as one write."""
    def write(part):
        with open(part, "wb") as f:
            f.write(data)
    return write
