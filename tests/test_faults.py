"""Saving onto file systems that fail: full, and read-only. Needs root to
mount a small tmpfs; skipped elsewhere. A failed save leaves the old model
byte for byte and no temporary file behind."""

import contextlib
import errno
import os
import subprocess

import pytest

from zizuvovu.api.zuvo_model import ZUVOModel


@contextlib.contextmanager
def small_tmpfs(path, size):
    os.makedirs(path)
    res = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", str(path)],
                         capture_output=True)
    if res.returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=True)


def model(size):
    m = ZUVOModel()
    m.set_data(b"\x01" * size, b"{}", None, None)
    return m


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting needs root")
def test_save_onto_full_file_system(tmp_path):
    with small_tmpfs(tmp_path / "fs", 256 * 1024) as fs:
        target = fs / "m.zuvo"
        old = model(100 * 1024)
        assert old.save(str(target)) == 0
        with pytest.raises(OSError) as info:
            model(200 * 1024).save(str(target))   # old + new do not fit
        assert info.value.errno == errno.ENOSPC
        assert target.read_bytes() == old.zuvo_data
        assert os.listdir(fs) == ["m.zuvo"]
        # Once there is room, the same save goes through.
        assert model(50 * 1024).save(str(target)) == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting needs root")
def test_save_onto_read_only_file_system(tmp_path):
    with small_tmpfs(tmp_path / "fs", 256 * 1024) as fs:
        target = fs / "m.zuvo"
        old = model(1000)
        assert old.save(str(target)) == 0
        subprocess.run(["mount", "-o", "remount,ro", str(fs)], check=True)
        for path in (target, fs / "new.zuvo"):
            with pytest.raises(OSError) as info:
                model(10).save(str(path))
            assert info.value.errno == errno.EROFS and info.value.filename == str(path)
        assert target.read_bytes() == old.zuvo_data
        assert os.listdir(fs) == ["m.zuvo"]
