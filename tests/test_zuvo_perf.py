"""zizuvovu.api.zuvo_perf against literal tables and against the same three
functions written in plain Python, run in the same interpreter."""

import collections
import sys
from decimal import Decimal
from fractions import Fraction

import pytest
from examples import examples
from hypothesis import given, settings
from hypothesis import strategies as st

# The same functions in plain Python: the oracle.
from reference import zuvo_perf as plain
from zizuvovu.api import zuvo_perf


@pytest.fixture(params=[zuvo_perf, plain], ids=["native", "reference"])
def form(request):
    """The module under test: zuvo_perf or its plain-Python form."""
    return request.param

EXAMPLE_TEXT = (
    "System memory:\n"
    "    maximum allocation : 2097152\n"
    "    total allocation : 4194304\n"
    "NPU memory:\n"
    "    maximum allocation : 1536\n"
    "    total allocation : 3072\n"
)

EXAMPLE_REPORT = (
    "======================================================\n"
    "            Memory Profile Info Dump                  \n"
    "======================================================\n"
    "System memory:\n"
    "    maximum allocation : 2.00 MiB\n"
    "    total allocation   : 4.00 MiB\n"
    "NPU memory:\n"
    "    maximum allocation : 1.50 KiB\n"
    "    total allocation   : 3.00 KiB\n"
    "\n"
    "Total memory:\n"
    "    maximum allocation : 2.00 MiB\n"
    "    total allocation   : 4.00 MiB\n"
    "\n"
    "INFO: When evaluating memory usage, we need consider  \n"
    "the size of model, current model size is: 512.00 KiB       \n"
    "======================================================\n"
)

BOUNDARIES = ["\n", "\r\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]


def outcome(fn, *args):
    """The result of fn(*args), or the type and text of what it raised."""
    try:
        return ("ok", fn(*args))
    except Exception as exc:  # the exception itself is the compared result
        return ("raised", type(exc), str(exc))


def detail(sys_max, sys_total, npu_max, npu_total, tot_max, tot_total, factory=collections.OrderedDict):
    return factory([
        ("system_memory", factory([("maximum_allocation", sys_max), ("total_allocation", sys_total)])),
        ("npu_memory", factory([("maximum_allocation", npu_max), ("total_allocation", npu_total)])),
        ("total_memory", factory([("maximum_allocation", tot_max), ("total_allocation", tot_total)])),
    ])


def figures(d):
    """The memory detail as nested (key, value) lists, checking its types."""
    assert type(d) is collections.OrderedDict
    out = []
    for key, inner in d.items():
        assert type(inner) is collections.OrderedDict
        for value in inner.values():
            assert type(value) is int
        out.append((key, list(inner.items())))
    return out


# ---------------------------------------------------------------- get_readable_value

@pytest.mark.parametrize("value, expected", [
    (0, ("Byte", "0")),
    (1, ("Byte", "1")),
    (1023, ("Byte", "1023")),
    (1024, ("KiB", "1.00")),
    (1152, ("KiB", "1.12")),         # 1.125: the exact half goes to the even digit
    (1153, ("KiB", "1.13")),
    (1176, ("KiB", "1.15")),         # 1.1484375 rounds up
    (1536, ("KiB", "1.50")),
    (1048575, ("KiB", "1024.00")),
    (1048576, ("MiB", "1.00")),
    (1073741824, ("MiB", "1024.00")),
    (5368709120, ("MiB", "5120.00")),
    (-5, ("Byte", "-5")),
    (-10 ** 30, ("Byte", "-" + "1" + "0" * 30)),
    (100.5, ("Byte", "100.5")),
    (1024.0, ("KiB", "1.00")),
    (float("inf"), ("MiB", "inf")),
    (float("-inf"), ("Byte", "-inf")),
    (float("nan"), ("MiB", "nan")),
    (True, ("Byte", "True")),
])
def test_readable_value_table(form, value, expected):
    result = form.get_readable_value(value)
    assert type(result) is tuple
    assert result == expected
    assert all(type(part) is str for part in result)


def test_readable_value_whole_kib_range_matches_percent_format():
    for v in range(1024, 1048576):
        assert zuvo_perf.get_readable_value(v) == ("KiB", "%.2f" % (v / 1024)), v


@pytest.mark.parametrize("v", [
    2 ** 53 - 1, 2 ** 53, 2 ** 53 + 1, 2 ** 63 - 1, 2 ** 63, 2 ** 64 + 3,
    3 * 2 ** 52 + 1,                   # odd, above 2**52: v / 2**20 has no exact double
    2 ** 1024 - 1, 2 ** 1043,
    2 ** 1044 - 2 ** 990 - 1,          # the quotient rounds down to the largest float
])
def test_readable_value_big_int_divides_as_python(v):
    assert zuvo_perf.get_readable_value(v) == plain.get_readable_value(v)


@pytest.mark.parametrize("v", [2 ** 1044 - 2 ** 990, 2 ** 1044, 10 ** 400])
def test_readable_value_int_quotient_too_big_for_float(v):
    expected = outcome(plain.get_readable_value, v)
    assert expected[:2] == ("raised", OverflowError)
    assert outcome(zuvo_perf.get_readable_value, v) == expected


@given(st.one_of(st.integers(), st.integers(min_value=2 ** 20, max_value=2 ** 80)))
@settings(max_examples=examples(500))
def test_readable_value_ints_match_plain(v):
    assert zuvo_perf.get_readable_value(v) == plain.get_readable_value(v)


@given(st.floats(allow_nan=True, allow_infinity=True))
@settings(max_examples=examples(500))
def test_readable_value_floats_match_plain(v):
    assert zuvo_perf.get_readable_value(v) == plain.get_readable_value(v)


class IntSub(int):
    def __str__(self):
        return "IntSub(%d)" % int(self)


class FloatSub(float):
    pass


class Quotient(object):
    """What a division of Strange gives: a float only through __float__."""

    def __init__(self, x):
        self.x = x

    def __float__(self):
        return self.x


class Strange(object):
    """Compares through objects with their own truth, divides into Quotient."""

    def __init__(self, v):
        self.v = v

    def __lt__(self, other):
        return Truth(self.v < other)

    def __truediv__(self, other):
        return Quotient(self.v / other)

    def __str__(self):
        return "Strange"


class Truth(object):
    def __init__(self, b):
        self.b = b

    def __bool__(self):
        return self.b


@pytest.mark.parametrize("value", [
    Fraction(3, 2), Fraction(2049, 2), Fraction(10 ** 9, 3),
    Decimal("1536"), Decimal("100.25"), Decimal("5368709120"),
    False, IntSub(7), IntSub(2048), IntSub(2 ** 30),
    FloatSub(1536.0), FloatSub(12.5),
    Strange(5), Strange(1152), Strange(2 ** 21),
], ids=repr)
def test_readable_value_other_numbers_match_plain(value):
    assert zuvo_perf.get_readable_value(value) == plain.get_readable_value(value)


class Rude(object):
    def __lt__(self, other):
        raise RuntimeError("no order here")


class NoTruth(object):
    def __bool__(self):
        raise ZeroDivisionError("undecided")


class Cmp(object):
    def __lt__(self, other):
        return NoTruth()


@pytest.mark.parametrize("value, error", [
    ("1024", TypeError), (None, TypeError), (b"1", TypeError), ([1], TypeError),
    (Rude(), RuntimeError), (Cmp(), ZeroDivisionError),
], ids=repr)
def test_readable_value_errors_match_plain(value, error):
    expected = outcome(plain.get_readable_value, value)
    assert expected[:2] == ("raised", error)
    assert outcome(zuvo_perf.get_readable_value, value) == expected


# ---------------------------------------------------------------- the module

def test_module_namespace():
    assert zuvo_perf.OrderedDict is collections.OrderedDict
    names = list(vars(zuvo_perf))
    order = ["OrderedDict", "get_readable_value", "collect_memory_detail", "format_memory_detail"]
    assert [n for n in names if n in order] == order


# ---------------------------------------------------------------- collect_memory_detail

def test_collect_example(form):
    assert figures(form.collect_memory_detail(EXAMPLE_TEXT)) == [
        ("system_memory", [("maximum_allocation", 2097152), ("total_allocation", 4194304)]),
        ("npu_memory", [("maximum_allocation", 1536), ("total_allocation", 3072)]),
        ("total_memory", [("maximum_allocation", 2098688), ("total_allocation", 4197376)]),
    ]


def test_collect_returns_new_objects(form):
    a = form.collect_memory_detail(EXAMPLE_TEXT)
    b = form.collect_memory_detail(EXAMPLE_TEXT)
    assert a == b
    assert a is not b
    assert all(a[k] is not b[k] for k in a)


@pytest.mark.parametrize("text, expected", [
    ("", (0, 0, 0, 0)),
    ("System memory:\nNPU memory:\n\n", (0, 0, 0, 0)),
    ("maximum allocation : 77", (77, 0, 0, 0)),
    ("total allocation : 1\ntotal allocation : 2\ntotal allocation : 3\n", (0, 1, 0, 3)),
    ("maximum allocation : 1\nmaximum allocation : 2\nmaximum allocation : 3", (1, 0, 3, 0)),
    ("maximum allocation and total allocation : 9", (9, 9, 0, 0)),
    ("maximum allocation: 10: 20", (10, 0, 0, 0)),
    ("Maximum allocation : 5\nmaximum_allocation : 5\nTotal allocation : 5", (0, 0, 0, 0)),
    ("xmaximum allocationx : 4 : y", (4, 0, 0, 0)),
    ("allocation table, maximum allocation : 3\nallocation allocation total allocation : 4",
     (3, 4, 0, 0)),
    ("allocation " * 30 + " total allocation : 6 : " + "allocation " * 20, (0, 6, 0, 0)),
    ("maximum allocation : 1_000\ntotal allocation : +12\n"
     "maximum allocation : -3\ntotal allocation : 007", (1000, 12, -3, 7)),
    ("maximum allocation :\t 5 \x1f", (5, 0, 0, 0)),
    ("maximum allocation : \u3000\xa05\u2003 ", (5, 0, 0, 0)),
    ("maximum allocation : \u0661\u0662\u0663", (123, 0, 0, 0)),
    ("maximum allocation : 123456789012345678901234567890", (123456789012345678901234567890, 0, 0, 0)),
    ("maximum allocation : 999999999999999999\ntotal allocation : -999999999999999999",
     (999999999999999999, -999999999999999999, 0, 0)),
    ("maximum allocation : 1\r\ntotal allocation : 2\rmaximum allocation : 3\x85total allocation : 4",
     (1, 2, 3, 4)),
    ("\u20ac maximum allocation : 1\u2028total allocation : 2\u2029", (1, 2, 0, 0)),
    ("\U0001F600 maximum allocation : 1\x1ctotal allocation : 2\x1d\x1e", (1, 2, 0, 0)),
    ("npu first?\nNPU memory:\n maximum allocation : 8\nSystem memory:\n maximum allocation : 9",
     (8, 0, 9, 0)),
], ids=lambda x: repr(x)[:40])
def test_collect_table(form, text, expected):
    sys_max, sys_total, npu_max, npu_total = expected
    assert figures(form.collect_memory_detail(text)) == [
        ("system_memory", [("maximum_allocation", sys_max), ("total_allocation", sys_total)]),
        ("npu_memory", [("maximum_allocation", npu_max), ("total_allocation", npu_total)]),
        ("total_memory", [("maximum_allocation", sys_max + npu_max),
                          ("total_allocation", sys_total + npu_total)]),
    ]


@pytest.mark.parametrize("text, error", [
    ("maximum allocation 5", IndexError),
    ("ok: 1\ntotal allocation = 5\n", IndexError),
    ("maximum allocation :", ValueError),
    ("maximum allocation :   \t", ValueError),
    ("maximum allocation : 12.5", ValueError),
    ("maximum allocation : 12 MB", ValueError),
    ("maximum allocation : 0x10", ValueError),
    ("maximum allocation : 1__0", ValueError),
    ("maximum allocation : _10", ValueError),
    ("maximum allocation : 10_", ValueError),
    ("maximum allocation : +-1", ValueError),
    ("maximum allocation : \u20ac5", ValueError),
    ("maximum allocation : \u30005\u3000x", ValueError),
    ("total allocation : 1\ntotal allocation : two", ValueError),
    # the interpreter's limit on digits in an int() of text, where it has one
    ("maximum allocation : " + "1" * 5000, ValueError if hasattr(sys, "set_int_max_str_digits") else None),
    (b"maximum allocation : 1", TypeError),
    (b"junk\n", TypeError),
    (None, AttributeError),
    (12, AttributeError),
    (["maximum allocation : 1"], AttributeError),
], ids=lambda x: repr(x)[:40])
def test_collect_errors_match_plain(text, error):
    expected = outcome(plain.collect_memory_detail, text)
    got = outcome(zuvo_perf.collect_memory_detail, text)
    if error is None:
        assert expected[0] == "ok"
        assert got == expected
    else:
        assert expected[:2] == ("raised", error)
        assert got == expected


def test_collect_empty_bytes_has_no_line_to_fail_on():
    assert figures(zuvo_perf.collect_memory_detail(b"")) == figures(plain.collect_memory_detail(b""))


@pytest.mark.parametrize("plane", [range(0, 0x10000), [0x1F600, 0x10FFFF, 0xE0020]],
                         ids=["bmp", "astral"])
def test_collect_line_boundaries_over_code_points(plane):
    """Each code point between two data lines either splits them, as
    str.splitlines does, or leaves one line that int() rejects."""
    for cp in plane:
        text = "maximum allocation : 5" + chr(cp) + "maximum allocation : 7"
        assert outcome(zuvo_perf.collect_memory_detail, text) == \
            outcome(plain.collect_memory_detail, text), hex(cp)


def test_collect_field_whitespace_over_code_points():
    """The field is stripped as str.strip does before int() sees it."""
    for cp in list(range(0, 0x3001)) + [0x205F, 0xFEFF, 0x180E]:
        c = chr(cp)
        for text in ("maximum allocation :" + c + "12" + c,
                     "maximum allocation : 12" + c + ": 3",
                     "total allocation :" + c):
            assert outcome(zuvo_perf.collect_memory_detail, text) == \
                outcome(plain.collect_memory_detail, text), (hex(cp), text)


WS = st.sampled_from(["", " ", "  ", "\t", "\x1f", "\xa0", "\u3000", "\u2003"])
FIELD = st.one_of(
    st.integers(-10 ** 25, 10 ** 25).map(str),
    st.integers(0, 10 ** 6).map(lambda n: "{:_}".format(n)),
    st.sampled_from(["", "0", "-0", "+7", "12.5", "0x10", "1__2", "_1", "1_", "\u0663\u0661",
                     "\U0001D7D9", "12 MB", "9" * 19, "-" + "9" * 18]),
    st.text(alphabet="0123456789_+- x.\u20ac", max_size=6),
)
DATA_LINE = st.tuples(
    st.sampled_from(["", "    ", "x ", "\u20ac ", "\U0001F600 ", "allocation ", "-" * 70 + " "]),
    st.sampled_from(["maximum allocation", "total allocation", "total allocation maximum allocation",
                     "Maximum allocation", "allocation", "maximum_allocation"]),
    st.sampled_from([" : ", ":", " :", "", " "]),
    WS, FIELD, WS,
    st.sampled_from(["", ": tail", ":", " trailing"]),
).map("".join)
OTHER_LINE = st.sampled_from(["", "System memory:", "NPU memory:", "misc", "allocation count: 3",
                              "\u20ac", "a:b:c"])
TEXT = st.lists(
    st.tuples(st.one_of(DATA_LINE, DATA_LINE, OTHER_LINE), st.sampled_from(BOUNDARIES + ["\n"] * 6)),
    max_size=10,
).map(lambda parts: "".join(a + b for a, b in parts))


class Text(str):
    """A str subclass: the text is cut by its own splitlines."""


class LinedText(str):
    """A str subclass whose lines are str subclasses, so that every line
    goes through the object protocol."""

    def splitlines(self):
        return [Line(s) for s in str.splitlines(self)]


class Line(str):
    pass


@given(TEXT, st.booleans())
@settings(max_examples=examples(800))
def test_collect_matches_plain_on_drawn_texts(text, drop_last_boundary):
    if drop_last_boundary and text:
        text = text[:-1]
    expected = outcome(plain.collect_memory_detail, text)
    assert outcome(zuvo_perf.collect_memory_detail, text) == expected
    for wrapped in (Text(text), LinedText(text)):
        assert outcome(zuvo_perf.collect_memory_detail, wrapped) == expected


class Spy(object):
    """Records, in order, the operations the collector applies to a text."""

    def __init__(self):
        self.log = []
        spy = self

        class SpyText(str):
            def splitlines(self):
                spy.log.append("splitlines")
                return [SpyLine(s) for s in str.splitlines(self)]

        class SpyLine(str):
            def __contains__(self, item):
                spy.log.append(("in", item))
                return str.__contains__(self, item)

            def split(self, sep):
                spy.log.append(("split", sep))
                return [SpyPiece(s) for s in str.split(self, sep)]

        class SpyPiece(str):
            def strip(self):
                spy.log.append(("strip", str(self)))
                return SpyField(str.strip(self))

        class SpyField(str):
            def __int__(self):
                spy.log.append(("int", str(self)))
                return int(str(self)) * 10

        self.Text = SpyText


@pytest.mark.parametrize("text", [
    EXAMPLE_TEXT,
    "heading\nmaximum allocation and total allocation : 3 : 4\n\ntotal allocation :5",
    "maximum allocation : 1\nmaximum allocation no colon",
])
def test_collect_generic_path_applies_the_same_operations(text):
    native, ref = Spy(), Spy()
    got = outcome(zuvo_perf.collect_memory_detail, native.Text(text))
    expected = outcome(plain.collect_memory_detail, ref.Text(text))
    assert got == expected
    assert native.log == ref.log
    assert native.log[0] == "splitlines"


class UserLines(object):
    """Not a str at all: splitlines hands back an iterator of UserStrings."""

    def __init__(self, text):
        self.text = text

    def splitlines(self):
        return iter([collections.UserString(s) for s in self.text.splitlines()])


def test_collect_any_object_with_splitlines():
    text = EXAMPLE_TEXT + "total allocation : 1_0\n"
    expected = figures(plain.collect_memory_detail(text))
    assert figures(zuvo_perf.collect_memory_detail(UserLines(text))) == expected
    assert figures(zuvo_perf.collect_memory_detail(collections.UserString(text))) == expected


def test_collect_reads_ordered_dict_from_globals_at_each_call(monkeypatch):
    made = []

    class Recording(collections.OrderedDict):
        def __init__(self):
            made.append(self)
            super().__init__()

    monkeypatch.setattr(zuvo_perf, "OrderedDict", Recording)
    d = zuvo_perf.collect_memory_detail(EXAMPLE_TEXT)
    assert type(d) is Recording and len(made) == 4
    assert all(m is n for m, n in zip(made, [d, d["system_memory"], d["npu_memory"], d["total_memory"]]))

    monkeypatch.setattr(zuvo_perf, "OrderedDict", dict)
    d = zuvo_perf.collect_memory_detail(EXAMPLE_TEXT)
    assert type(d) is dict and type(d["npu_memory"]) is dict
    assert list(d) == ["system_memory", "npu_memory", "total_memory"]

    monkeypatch.delattr(zuvo_perf, "OrderedDict")
    with pytest.raises(NameError):
        zuvo_perf.collect_memory_detail("")


# ---------------------------------------------------------------- format_memory_detail

class Sized(object):
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


def test_format_example_byte_for_byte(form):
    d = form.collect_memory_detail(EXAMPLE_TEXT)
    report = form.format_memory_detail(bytes(524288), d)
    assert type(report) is str
    assert report == EXAMPLE_REPORT
    lines = report.split("\n")
    assert len(lines) == 18 and lines[-1] == ""
    assert [len(lines[i]) for i in (0, 1, 2, 14, 16)] == [54] * 5
    assert lines[15].endswith("512.00 KiB       ")


def test_format_empty_text_and_model():
    report = zuvo_perf.format_memory_detail(b"", zuvo_perf.collect_memory_detail(""))
    lines = report.splitlines()
    assert len(lines) == 17
    for i in (4, 5, 7, 8, 11, 12):
        assert lines[i].endswith(": 0 Byte")
    assert lines[15] == "the size of model, current model size is: 0 Byte       "
    assert report == plain.format_memory_detail(b"", plain.collect_memory_detail(""))


@pytest.mark.parametrize("data, d, lines", [
    # totals are printed as held, not recomputed
    (b"abc", detail(1, 2, 3, 4, 100, 2000), {4: "    maximum allocation : 1 Byte",
                                               11: "    maximum allocation : 100 Byte",
                                               12: "    total allocation   : 1.95 KiB",
                                               15: "the size of model, current model size is: 3 Byte       "}),
    (Sized(3 * 2 ** 30), detail(1048575, 1048576, 0, -1, 2.5, 1152, factory=dict),
     {4: "    maximum allocation : 1024.00 KiB",
      5: "    total allocation   : 1.00 MiB",
      8: "    total allocation   : -1 Byte",
      11: "    maximum allocation : 2.5 Byte",
      12: "    total allocation   : 1.12 KiB",
      15: "the size of model, current model size is: 3072.00 MiB       "}),
    ("\u20ac" * 2000, detail(Fraction(3, 2), Decimal("4096"), True, 10 ** 30, 0, 0),
     {4: "    maximum allocation : 3/2 Byte",
      5: "    total allocation   : 4.00 KiB",
      7: "    maximum allocation : True Byte",
      15: "the size of model, current model size is: 1.95 KiB       "}),
])
def test_format_lines(form, data, d, lines):
    report = form.format_memory_detail(data, d)
    got = report.split("\n")
    for i, line in lines.items():
        assert got[i] == line
    assert report == plain.format_memory_detail(data, d)


FIGURE = st.one_of(st.integers(), st.integers(0, 2 ** 40), st.floats(allow_nan=False))


@given(st.lists(FIGURE, min_size=6, max_size=6), st.integers(0, 2 ** 62))
@settings(max_examples=examples(300))
def test_format_matches_plain_on_drawn_figures(values, size):
    d = detail(*values)
    assert zuvo_perf.format_memory_detail(Sized(size), d) == plain.format_memory_detail(Sized(size), d)


class BadLen(object):
    def __len__(self):
        raise LookupError("no length today")


@pytest.mark.parametrize("data, d, error", [
    (b"", {}, KeyError),
    (b"", {"system_memory": {"maximum_allocation": 1}}, KeyError),
    (b"", {"system_memory": {"maximum_allocation": 1, "total_allocation": 2}, "npu_memory": {}}, KeyError),
    (b"", detail(1, 2, "3", 4, 5, 6), TypeError),
    (b"", detail(1, 2, 3, 4, 5, None), TypeError),
    (None, detail(1, 2, 3, 4, 5, 6), TypeError),
    (BadLen(), detail(1, 2, 3, 4, 5, 6), LookupError),
    (Sized(-1), detail(1, 2, 3, 4, 5, 6), ValueError),
    (None, {}, KeyError),                     # the figures are read before the length
    (b"", None, TypeError),
    (b"", [], TypeError),
], ids=repr)
def test_format_errors_match_plain(data, d, error):
    expected = outcome(plain.format_memory_detail, data, d)
    assert expected[:2] == ("raised", error)
    assert outcome(zuvo_perf.format_memory_detail, data, d) == expected


def test_format_missing_key_names_it():
    d = detail(1, 2, 3, 4, 5, 6)
    del d["npu_memory"]["total_allocation"]
    with pytest.raises(KeyError) as info:
        zuvo_perf.format_memory_detail(b"", d)
    assert info.value.args == ("total_allocation",)


class Weird(object):
    def __format__(self, format_spec):
        return "W<%s>" % format_spec


class BadFormat(object):
    def __format__(self, format_spec):
        return 5


@pytest.mark.parametrize("readable", [
    lambda v: ("unit", "value"),
    lambda v: ["\u20ac", "\U0001F600" * 2],
    lambda v: (Weird(), 2.5),
    lambda v: iter(("u", v)),
    lambda v: "uv",
    lambda v: (1, 2, 3),
    lambda v: ("only",),
    lambda v: 7,
    lambda v: (BadFormat(), "x"),
    lambda v: ("x", BadFormat()),
], ids=["tuple", "list-wide", "format-hook", "iterator", "two-char-str", "three", "one", "int",
        "bad-unit", "bad-value"])
def test_format_reads_get_readable_value_from_globals(monkeypatch, readable):
    seen = {"native": [], "plain": []}

    def recorder(key):
        def fake(v):
            seen[key].append(v)
            return readable(v)
        return fake

    monkeypatch.setattr(zuvo_perf, "get_readable_value", recorder("native"))
    monkeypatch.setattr(plain, "get_readable_value", recorder("plain"))
    d = detail(1, 2, 3, 4, 5, 6)
    # A result that cannot be unpacked raises the same type; the wording is free.
    expected = outcome(plain.format_memory_detail, b"12345678", d)[:2]
    assert outcome(zuvo_perf.format_memory_detail, b"12345678", d)[:2] == expected
    assert seen["native"] == seen["plain"]


def legacy_str(text):
    """An exact str made by the legacy C API: not ready until something asks
    for its length or data. None where the interpreter no longer has that API."""
    import ctypes
    import warnings

    api = ctypes.pythonapi
    if not hasattr(api, "PyUnicode_FromUnicode"):
        return None
    api.PyUnicode_FromUnicode.restype = ctypes.py_object
    api.PyUnicode_FromUnicode.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    api.PyUnicode_AsUnicode.restype = ctypes.c_void_p
    api.PyUnicode_AsUnicode.argtypes = [ctypes.py_object]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        s = api.PyUnicode_FromUnicode(None, len(text))
    chars = (ctypes.c_wchar * len(text)).from_address(api.PyUnicode_AsUnicode(s))
    for i, c in enumerate(text):
        chars[i] = c
    return s


@pytest.mark.parametrize("unit, value", [("KiB", "1.50"), ("\u20ac", "\U0001F600")])
def test_format_legacy_strings_from_get_readable_value(monkeypatch, unit, value):
    if legacy_str("x") is None:
        pytest.skip("no legacy str API in this interpreter")
    d = detail(1, 2, 3, 4, 5, 6)
    monkeypatch.setattr(zuvo_perf, "get_readable_value", lambda v: (unit, value))
    expected = zuvo_perf.format_memory_detail(b"", d)
    monkeypatch.setattr(zuvo_perf, "get_readable_value", lambda v: (legacy_str(unit), legacy_str(value)))
    assert zuvo_perf.format_memory_detail(b"", d) == expected


def test_format_looks_up_get_readable_value_at_each_figure(monkeypatch):
    def numbered(n):
        def readable(v):
            # Each call puts the next function in place for the next figure.
            monkeypatch.setattr(zuvo_perf, "get_readable_value", numbered(n + 1))
            return ("u%d" % n, v)
        return readable

    monkeypatch.setattr(zuvo_perf, "get_readable_value", numbered(0))
    lines = zuvo_perf.format_memory_detail(b"xy", detail(1, 2, 3, 4, 5, 6)).split("\n")
    assert lines[4] == "    maximum allocation : 1 u0"
    assert lines[5] == "    total allocation   : 2 u1"
    assert lines[12] == "    total allocation   : 6 u5"
    assert lines[15] == "the size of model, current model size is: 2 u6       "

    monkeypatch.delattr(zuvo_perf, "get_readable_value")
    with pytest.raises(NameError):
        zuvo_perf.format_memory_detail(b"", detail(1, 2, 3, 4, 5, 6))
