"""zizuvovu.api.zuvo_model in plain Python: the container's reader and
writer and the ZUVOModel class.

The native module must give the same results and raise the same exception
types as this form, in the same interpreter. Only what a caller can observe
is mirrored: the native save writes through a temporary file that replaces
the destination in one step, which this form leaves out.
"""

import os
import struct

from zizuvovu.api.zuvo_log import ZUVOLog as zuvoLog

MAGIC = int.from_bytes(b"ZUVO\0\0\0\0", "little")


def py_parse(data, magic=MAGIC):
    """The reader, with the magic as a parameter."""
    if data is None:
        return None
    if struct.unpack_from("<Q", data, 0)[0] != magic:
        return None
    version = struct.unpack_from("<Q", data, 8)[0]
    size = struct.unpack_from("<Q", data, 16)[0]
    start = 64 if version >= 2 else 24
    end = start + size
    export = data[start:end]
    csize = struct.unpack_from("<Q", data, end)[0]
    config = data[end + 8:end + 8 + csize]
    return (version, export, config, None, None)


def _bytes_of(blob):
    """The blob, if its len() counts its bytes; an array('i') does not, and
    framing its len() would make a container that lies about its size."""
    try:
        size = memoryview(blob).nbytes
    except TypeError:
        return blob  # not bytes-like: the concatenation says so
    if size != len(blob):
        raise TypeError("a blob's len() must count its bytes: %d items in %d bytes" % (len(blob), size))
    return blob


def py_create(version, e, c, k, j, magic=MAGIC):
    """The writer, with the magic as a parameter."""
    if e is None or c is None:
        return None
    out = struct.pack("<Q", magic)
    out += struct.pack("<Q", version)
    out += struct.pack("<Q", len(e))
    if version >= 2:
        out += bytes(40)
    out += _bytes_of(e)
    out += struct.pack("<Q", len(c))
    out += _bytes_of(c)
    if version >= 2:
        out += struct.pack("L", len(k))
        out += _bytes_of(k)
        out += struct.pack("L", len(j))
        out += _bytes_of(j)
    return out


class ZUVOModel(object):
    ZUVO_MAGIC = MAGIC

    def __init__(self):
        self.zuvo_version = 1
        self.export_data = None
        self.config_data = None
        self.custom_op_config_data = None
        self.custom_op_data = None
        self.zuvo_data = None
        self.load_model_in_npu = False

    def set_data(self, export_data, config_data, custom_op_config_data, custom_op_data):
        self.export_data = export_data
        self.config_data = config_data
        if custom_op_config_data is not None and custom_op_data is not None:
            self.custom_op_config_data = custom_op_config_data
            self.custom_op_data = custom_op_data
            self.zuvo_version = 2
        self._rebuild()

    def update_export_data(self, export_data):
        self.export_data = export_data
        self._rebuild()

    def update_config_data(self, config_data):
        self.config_data = config_data
        self._rebuild()

    def _rebuild(self):
        self.zuvo_data = ZUVOModel.create_zuvo_model(
            self.zuvo_version, self.export_data, self.config_data,
            self.custom_op_config_data, self.custom_op_data)

    def load(self, path, load_model_in_npu=False):
        if load_model_in_npu:
            self.load_model_in_npu = load_model_in_npu
            self.zuvo_data = path.encode(encoding="utf-8")
            return 0
        with open(path, "rb") as f:
            data = f.read()
        parsed = ZUVOModel.parse_data(data)
        if parsed is None:
            return -1
        version, export_data, config_data, custom_op_config_data, custom_op_data = parsed
        self.zuvo_version = version
        self.zuvo_data = data
        self.export_data = export_data
        self.config_data = config_data
        self.custom_op_config_data = custom_op_config_data
        self.custom_op_data = custom_op_data
        return 0

    def save(self, path):
        if self.zuvo_data is None:
            zuvoLog.e("ZUVO model data is None, please load model first!", False)
            return -1
        dirname = os.path.dirname(path)
        if not os.path.exists(dirname) and dirname:
            os.makedirs(dirname)
        with open(path, "wb") as f:
            f.write(self.zuvo_data)
        return 0

    @staticmethod
    def create_zuvo_model(version, export_data, config_data, custom_op_config_data, custom_op_data):
        return py_create(version, export_data, config_data, custom_op_config_data, custom_op_data,
                         ZUVOModel.ZUVO_MAGIC)

    @staticmethod
    def parse_data(zuvo_data):
        return py_parse(zuvo_data, ZUVOModel.ZUVO_MAGIC)

    def release(self):
        self.zuvo_version = 1
        self.zuvo_data = None
        self.export_data = None
        self.config_data = None
        self.custom_op_config_data = None
        self.custom_op_data = None
