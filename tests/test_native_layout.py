"""Exact bytes of the container fields whose encoding comes from the platform ABI.

The custom-operator length fields are written as the native unsigned long
(struct format "L"). The format promises 8 bytes little-endian, which holds on
64-bit Linux on x86_64 and aarch64; on any other ABI these tests fail.
"""
import struct

import pytest

from zizuvovu.api.zuvo_model import ZUVOModel

ZUVO_MAGIC = int.from_bytes(b"ZUVO\0\0\0\0", "little")


@pytest.mark.parametrize("n", [0, 1, 0xFF, 0x0102, 0x01020304, 2**32, 0x0102030405060708, 2**64 - 1])
def test_native_unsigned_long_is_8_bytes_little_endian(n):
    assert struct.calcsize("L") == 8, "native unsigned long is not 8 bytes here"
    assert struct.pack("L", n) == n.to_bytes(8, "little"), "native byte order is not little-endian"


@pytest.mark.parametrize("custom_op_config, custom_op, k_field, j_field", [
    (b"KK", b"JJJ", b"\x02\0\0\0\0\0\0\0", b"\x03\0\0\0\0\0\0\0"),
    (b"K" * 0x0102, b"J" * 0x010203, b"\x02\x01\0\0\0\0\0\0", b"\x03\x02\x01\0\0\0\0\0"),
])
def test_custom_operator_length_fields_exact_bytes(custom_op_config, custom_op, k_field, j_field):
    expected = (struct.pack("<QQQ", ZUVO_MAGIC, 2, 1) + bytes(40) + b"E"
                + struct.pack("<Q", 1) + b"C"
                + k_field + custom_op_config
                + j_field + custom_op)
    assert ZUVOModel.create_zuvo_model(2, b"E", b"C", custom_op_config, custom_op) == expected

