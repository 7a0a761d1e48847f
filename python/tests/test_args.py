"""The argument layer: binding, conversion, defaults, None and signatures.

Every callable of the module is declared through the same parameter tables
and parser as the functions of `_keldarium_argtest` used here, which hand
back what the parser made of their arguments.
"""

import array
import inspect
import struct

import numpy as np
import pytest

argtest = pytest.importorskip("_keldarium_argtest")


def f32(x):
    """x narrowed to a 32-bit float, as the parser narrows it."""
    return struct.unpack("f", struct.pack("f", x))[0]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Floaty({self.value!r})"


class Raises:
    """A number whose conversion fails with an exception of its own."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc

    def __float__(self):
        raise self.exc


class Seq:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __repr__(self):
        return f"Seq{self.items!r}"


class StrSub(str):
    pass


# ---- binding ---------------------------------------------------------------

BINDING_ERRORS = [
    (lambda: argtest.bind(), "bind() missing 2 required positional arguments: 'a' and 'b'"),
    (lambda: argtest.bind(1, e=5), "bind() missing 1 required positional argument: 'b'"),
    (lambda: argtest.bind(1, 2), "bind() missing 1 required keyword-only argument: 'e'"),
    (lambda: argtest.three(), "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    (lambda: argtest.bind(1, 2, 3, 4, 5, e=6), "bind() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: argtest.three("a", "b", "c", "d"), "three() takes 3 positional arguments but 4 were given"),
    (lambda: argtest.one(1, 2), "one() takes 1 positional argument but 2 were given"),
    (lambda: argtest.nothing(1), "nothing() takes 0 positional arguments but 1 was given"),
    (lambda: argtest.bind(1, 2, e=5, z=0), "bind() got an unexpected keyword argument 'z'"),
    (lambda: argtest.nothing(x=1), "nothing() got an unexpected keyword argument 'x'"),
    (lambda: argtest.bind(1, 2, a=0, e=5), "bind() got multiple values for argument 'a'"),
    # Keyword errors are found before surplus positionals, as CPython does.
    (lambda: argtest.bind(1, 2, 3, 4, 5, b=0), "bind() got multiple values for argument 'b'"),
    (lambda: argtest.Probe(), "Probe() missing 1 required positional argument: 'a'"),
    (lambda: argtest.Probe("a", 1, 2), "Probe() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: argtest.Probe("a", a="b"), "Probe() got multiple values for argument 'a'"),
    (lambda: argtest.Probe("a", c=1), "Probe() got an unexpected keyword argument 'c'"),
    (lambda: argtest.Probe("a").parsed(1), "parsed() takes 0 positional arguments but 1 was given"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS, ids=[m for _, m in BINDING_ERRORS])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_binding_by_position_and_keyword():
    absent = ...
    assert argtest.bind(1, 2, e=5) == dict(a=1, b=2, c=absent, d=absent, e=5, f=absent)
    assert argtest.bind(b=2, a=1, f=7, e=5, d=4, c=3) == dict(a=1, b=2, c=3, d=4, e=5, f=7)
    assert argtest.bind(1, 2, None, e=5)["c"] is absent  # None means "not given"
    assert argtest.bind(1, None, e=None)["b"] is None  # but not for other objects
    assert argtest.kinds("a", "b", True)["flag"] is True
    assert argtest.three("x", c="z", b="y") == ("x", "y", "z")


def test_constructor_and_methods_of_a_heap_type():
    probe = argtest.Probe("x", b=np.int64(5))
    assert probe.parsed() == {"a": "x", "b": 5}
    assert argtest.Probe(a="y").parsed() == {"a": "y", "b": 2}
    assert probe.echo(1) == {"x": 1.0, "y": None}
    assert probe.echo(y="t", x=2.5) == {"x": 2.5, "y": "t"}
    assert argtest.Probe.twice(4) == 8 and probe.twice(value=3) == 6
    with pytest.raises(OverflowError, match="^argument 'value': can't convert negative int to unsigned$"):
        argtest.Probe.twice(-1)
    with pytest.raises(TypeError, match="^argument 'a': must be str, not int$"):
        argtest.Probe(1)


# ---- conversions that succeed -------------------------------------------------

CONVERSIONS = [
    ("s", "héllo", "héllo"),
    ("s", StrSub("sub"), "sub"),
    ("view", "naïve ✓", "naïve ✓"),
    ("flag", True, True),
    ("flag", False, False),
    ("flag", np.bool_(True), True),
    ("flag", np.bool_(False), False),
    ("i32", -(2**31), -(2**31)),
    ("i32", 2**31 - 1, 2**31 - 1),
    ("i32", True, 1),
    ("i32", np.int32(-7), -7),
    ("i32", Index(9), 9),
    ("i64", -(2**63), -(2**63)),
    ("i64", 2**63 - 1, 2**63 - 1),
    ("i64", np.int64(-5), -5),
    ("u32", 0, 0),
    ("u32", 2**32 - 1, 2**32 - 1),
    ("u32", np.uint8(200), 200),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u64", np.uint64(2**64 - 1), 2**64 - 1),
    ("usize", 2**64 - 1, 2**64 - 1),
    ("usize", Index(12), 12),
    ("f32", 0.1, f32(0.1)),
    ("f32", 3, 3.0),
    ("f32", 1e300, float("inf")),
    ("f32", np.float64(0.25), 0.25),
    ("f64", 0.1, 0.1),
    ("f64", 2, 2.0),
    ("f64", True, 1.0),
    ("f64", 2**70, float(2**70)),
    ("f64", np.float32(0.5), 0.5),
    ("f64", Floaty(1.5), 1.5),
    ("f64", Index(4), 4.0),
    ("pair", (1, 2.5), (1.0, 2.5)),
    ("pair", (np.float32(0.5), Index(3)), (0.5, 3.0)),
    ("floats", [1, 2.5, True], [1.0, 2.5, 1.0]),
    ("floats", (0.1,), [f32(0.1)]),
    ("floats", [], []),
    ("floats", range(3), [0.0, 1.0, 2.0]),
    ("floats", Seq(1, Floaty(2.0)), [1.0, 2.0]),
    ("floats", np.arange(3, dtype=np.float32), [0.0, 1.0, 2.0]),
    ("floats", np.array([0.1, 2.0]), [f32(0.1), 2.0]),
    ("floats", np.array([1, 2], dtype=np.int64), [1.0, 2.0]),
    ("strs", ["a", "b"], ["a", "b"]),
    ("strs", ("x",), ["x"]),
    ("strs", Seq("p", StrSub("q")), ["p", "q"]),
    ("data", b"ab", b"ab"),
    ("data", bytearray(b"\x00\xff"), b"\x00\xff"),
    ("data", [0, 255, True], b"\x00\xff\x01"),
    ("data", memoryview(b"xy"), b"xy"),
    ("data", np.array([1, 2], dtype=np.uint8), b"\x01\x02"),
    ("even", 4, 4),
]


def case_id(name, given):
    """The case's name as every test process spells it: no object addresses,
    which would differ between the processes that share out the cases."""
    if isinstance(given, memoryview):
        return f"{name}=memoryview({given.tobytes()!r})"
    return f"{name}={given!r}"


@pytest.mark.parametrize("name, given, expected", CONVERSIONS, ids=[case_id(n, v) for n, v, _ in CONVERSIONS])
def test_conversions(name, given, expected):
    got = argtest.kinds(**{name: given})[name]
    assert got == expected
    assert type(got) is type(expected)


def test_objects_pass_through_unconverted():
    obj, d, t, items = object(), {"k": 1}, (1, "x"), [{"a": 1}, {"b": 2}]
    got = argtest.kinds(obj=obj, d=d, t=t, dicts=items)
    assert got["obj"] is obj and got["d"] is d and got["t"] is t
    # A list of dicts is held as a tuple of the same dicts, so the caller's
    # later changes to the list cannot reach a method that walks it.
    assert type(got["dicts"]) is tuple
    assert all(a is b for a, b in zip(got["dicts"], items)) and len(got["dicts"]) == 2
    assert argtest.kinds(obj=None)["obj"] is None  # None is an object like any other here


def test_defaults_match_the_signature():
    got = argtest.kinds()
    for name, p in inspect.signature(argtest.kinds).parameters.items():
        if p.default is not Ellipsis:
            assert got[name] == p.default, name


class Halved(np.ndarray):
    """An array subclass whose items are not its stored numbers."""

    def __iter__(self):
        return (x / 2 for x in np.asarray(self))


def read_only(a):
    a.setflags(write=False)
    return a


_RNG = np.random.default_rng(7)
_SAMPLE = np.concatenate([[-0.0, 1e-45, 3.4e38, -1e-3, 1 / 3], _RNG.standard_normal(59)])

# Numbers held in a buffer read in place; each must give exactly what reading
# the object item by item gives (every value narrowed to 32 bits).
NUMBER_BUFFERS = [
    ("float32", _SAMPLE.astype(np.float32)),
    ("float64", _SAMPLE),
    ("float32 every third", _SAMPLE.astype(np.float32)[::3]),
    ("float64 reversed", _SAMPLE[::-1]),
    ("float64 column of a matrix", np.ascontiguousarray(np.stack([_SAMPLE, -_SAMPLE]).T)[:, 1]),
    ("read-only", read_only(_SAMPLE.astype(np.float32))),
    ("big-endian float32", _SAMPLE.astype(">f4")),
    ("float16", _SAMPLE[3:].astype(np.float16)),
    ("empty", np.zeros(0, np.float32)),
    ("array.array f", array.array("f", _SAMPLE.astype(np.float32).tolist())),
    ("array.array d", array.array("d", _SAMPLE.tolist())),
    ("memoryview float32", memoryview(_SAMPLE.astype(np.float32))),
    ("memoryview float64 every other", memoryview(_SAMPLE)[::2]),
    ("array subclass", _SAMPLE.view(Halved)),
]


@pytest.mark.parametrize("given", [c[1] for c in NUMBER_BUFFERS], ids=[c[0] for c in NUMBER_BUFFERS])
def test_number_buffers_read_as_their_items(given):
    expected = [f32(float(x)) for x in given]
    got = argtest.kinds(floats=given)["floats"]
    assert [struct.pack("f", x) for x in got] == [struct.pack("f", x) for x in expected]


def test_a_huge_array_is_refused_without_a_python_object_per_value():
    """An array far longer than the engine's dimension is refused by the
    engine; reading it first made one Python number per value (about 40
    bytes each), gigabytes for a few hundred million values."""
    import tracemalloc

    import _keldarium_native as native

    db = native.Keldarium(":memory:", 8)
    huge = np.zeros(2_000_000, np.float32)
    tracemalloc.start()
    try:
        with pytest.raises(RuntimeError, match="embedding dimension mismatch: expected 8, got 2000000"):
            db.record("x", embedding=huge)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
        db.close()
    assert peak < 1 << 20


# ---- conversions that fail ------------------------------------------------------

CONVERSION_ERRORS = [
    ("s", 1, TypeError, "must be str, not int"),
    ("s", None, TypeError, "must be str, not NoneType"),
    ("view", b"x", TypeError, "must be str, not bytes"),
    ("flag", 1, TypeError, "must be bool, not int"),
    ("flag", None, TypeError, "must be bool, not NoneType"),
    ("i32", 1.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("i64", "3", TypeError, "'str' object cannot be interpreted as an integer"),
    ("u64", None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ("i32", 2**31, OverflowError, "int too large for a signed 32-bit integer"),
    ("i32", -(2**31) - 1, OverflowError, "int too small for a signed 32-bit integer"),
    ("i64", 2**63, OverflowError, "int too large for a signed 64-bit integer"),
    ("i64", -(2**100), OverflowError, "int too small for a signed 64-bit integer"),
    ("u32", -1, OverflowError, "can't convert negative int to unsigned"),
    ("u32", 2**32, OverflowError, "int too large for an unsigned 32-bit integer"),
    ("u64", 2**64, OverflowError, "int too large for an unsigned 64-bit integer"),
    ("u64", -(2**70), OverflowError, "can't convert negative int to unsigned"),
    ("u64", np.int64(-1), OverflowError, "can't convert negative int to unsigned"),
    ("usize", -1, OverflowError, "can't convert negative int to unsigned"),
    ("f32", "1.0", TypeError, "must be real number, not str"),
    ("f64", None, TypeError, "must be real number, not NoneType"),
    ("f64", 2**2000, OverflowError, "int too large to convert to float"),
    ("f64", Floaty("x"), TypeError, "Floaty.__float__ returned non-float (type str)"),
    ("d", [], TypeError, "must be dict, not list"),
    ("t", [1], TypeError, "must be tuple, not list"),
    ("pair", [1, 2], TypeError, "must be a tuple of two numbers, not list"),
    ("pair", (1, 2, 3), TypeError, "must be a tuple of two numbers, not a tuple of length 3"),
    ("pair", ("a", 1), TypeError, "item 0: must be real number, not str"),
    ("floats", "abc", TypeError, "a str is not accepted as a sequence of numbers"),
    ("floats", 5, TypeError, "must be a sequence of numbers, not int"),
    ("floats", {1: 2.0}, TypeError, "must be a sequence of numbers, not dict"),
    ("floats", np.float32(1), TypeError, "must be a sequence of numbers, not numpy.float32"),
    ("floats", [1, "x"], TypeError, "item 1: must be real number, not str"),
    ("floats", [1, None], TypeError, "item 1: must be real number, not NoneType"),
    ("strs", "ab", TypeError, "a str is not accepted as a sequence of str"),
    ("strs", ["a", 1], TypeError, "item 1: must be str, not int"),
    ("dicts", "x", TypeError, "a str is not accepted as a sequence of dicts"),
    ("dicts", [{}, []], TypeError, "item 1: must be dict, not list"),
    ("dicts", {"a": 1}, TypeError, "must be a sequence of dicts, not dict"),
    ("data", "ab", TypeError, "a str is not accepted as bytes or a sequence of ints"),
    ("data", 5, TypeError, "must be bytes or a sequence of ints, not int"),
    ("data", [1, 256], OverflowError, "item 1: byte must be in range(0, 256)"),
    ("data", [-1], OverflowError, "item 0: byte must be in range(0, 256)"),
    ("data", [1.5], TypeError, "item 0: 'float' object cannot be interpreted as an integer"),
    ("even", 3, TypeError, "expected an even int, got an odd one"),
    ("even", "4", TypeError, "expected an even int, got str"),
]


@pytest.mark.parametrize(
    "name, given, exc, reason", CONVERSION_ERRORS, ids=[case_id(n, v) for n, v, _, _ in CONVERSION_ERRORS]
)
def test_conversion_errors_name_the_argument(name, given, exc, reason):
    with pytest.raises(exc) as info:
        argtest.kinds(**{name: given})
    assert type(info.value) is exc
    assert str(info.value) == f"argument '{name}': {reason}"


@pytest.mark.parametrize("exc", [ValueError("boom"), KeyError("k"), ZeroDivisionError()], ids=repr)
@pytest.mark.parametrize("name", ["i64", "f64", "floats", "data"])
def test_host_exceptions_pass_unchanged(name, exc):
    value = [Raises(exc)] if name in ("floats", "data") else Raises(exc)
    with pytest.raises(type(exc)) as info:
        argtest.kinds(**{name: value})
    assert info.value is exc


def test_custom_converter_errors_other_than_type_errors_pass_unchanged():
    with pytest.raises(ValueError, match="^negative even int$"):
        argtest.kinds(even=-2)


def test_first_failure_in_parameter_order_wins():
    # `s` comes before `u32` in the table, whatever the keyword order.
    for kwargs in (dict(u32=-1, s=1), dict(s=1, u32=-1)):
        with pytest.raises(TypeError, match="^argument 's'"):
            argtest.kinds(**kwargs)
    with pytest.raises(OverflowError, match="^argument 'u32'"):
        argtest.kinds(f32="x", u32=-1)


# ---- None -------------------------------------------------------------------------

NULLABLE_NAMES = [n for n in inspect.signature(argtest.nullable).parameters if n != "target"]
NULLABLE_VALUES = {
    "s": ("a", "a"),
    "view": ("b", "b"),
    "flag": (np.bool_(True), True),
    "i32": (-3, -3),
    "i64": (2**40, 2**40),
    "u32": (7, 7),
    "u64": (2**64 - 1, 2**64 - 1),
    "usize": (0, 0),
    "f32": (0.1, f32(0.1)),
    "f64": (1, 1.0),
    "obj": ("o", "o"),
    "d": ({}, {}),
    "t": ((), ()),
    "pair": ((1, 2), (1.0, 2.0)),
    "floats": ([1], [1.0]),
    "strs": ([], []),
    "dicts": ([{}], ({},)),
    "data": (b"x", b"x"),
    "even": (2, 2),
}


@pytest.mark.parametrize("name", NULLABLE_NAMES)
def test_nullable_kinds(name):
    assert argtest.nullable()[name] is None
    assert argtest.nullable(**{name: None})[name] is None
    given, expected = NULLABLE_VALUES[name]
    assert argtest.nullable(**{name: given})[name] == expected


@pytest.mark.parametrize("name", [n for n in NULLABLE_NAMES if n != "obj"])
def test_non_nullable_kinds_refuse_none(name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        argtest.kinds(**{name: None})


def test_nullable_with_another_default():
    assert argtest.nullable()["target"] == "x"
    assert argtest.nullable(target=None)["target"] is None
    assert argtest.nullable(target="y")["target"] == "y"


def test_nullable_conversions_still_check_types():
    with pytest.raises(OverflowError, match="^argument 'u32': can't convert negative int to unsigned$"):
        argtest.nullable(u32=-1)
    with pytest.raises(TypeError, match="^argument 'floats': a str is not accepted as a sequence of numbers$"):
        argtest.nullable(floats="1")


# ---- single-value conversion outside a call -------------------------------------------


@pytest.mark.parametrize(
    "kind, given, expected",
    [
        ("str", "a", "a"),
        ("str", None, None),
        ("bool", np.bool_(True), True),
        ("u32", np.uint32(5), 5),
        ("i64", None, None),
        ("f64", 3, 3.0),
        ("floats", (1, 2), [1.0, 2.0]),
        ("floats", None, None),
        ("bytes", [1, 2], b"\x01\x02"),
    ],
)
def test_single_value_conversion(kind, given, expected):
    assert argtest.convert(kind, given) == expected


@pytest.mark.parametrize(
    "kind, given, exc, message",
    [
        ("u32", -1, OverflowError, "can't convert negative int to unsigned"),
        ("bool", 1, TypeError, "must be bool, not int"),
        ("floats", "x", TypeError, "a str is not accepted as a sequence of numbers"),
        ("mismatch", 1, SystemError, "convert(): output has the wrong type for the kind"),
    ],
)
def test_single_value_conversion_errors_name_no_argument(kind, given, exc, message):
    with pytest.raises(exc) as info:
        argtest.convert(kind, given)
    assert str(info.value) == message


# ---- signatures and docstrings ---------------------------------------------------------

SIGNATURES = [
    (
        argtest.kinds,
        "($module, s='s', view='v', flag=False, i32=-1, i64=-2, u32=3, u64=4, usize=5, f32=0.5, f64=604800.0, "
        "obj=..., d=..., t=..., pair=(0.0, 1.0), floats=[], strs=[], dicts=..., data=b'', even=0)",
    ),
    (argtest.bind, "($module, a, b, c=None, d=4, *, e, f=6)"),
    (argtest.three, "($module, a, b, c)"),
    (argtest.nothing, "($module)"),
    (argtest.Probe.echo, "($self, x, y=None)"),
    (argtest.Probe.parsed, "($self)"),
    (argtest.Probe.twice, "(value)"),
    (argtest.Probe, "(a, b=2)"),
]


@pytest.mark.parametrize("func, text", SIGNATURES, ids=[t for _, t in SIGNATURES])
def test_text_signatures(func, text):
    assert func.__text_signature__ == text


def test_inspect_reads_the_signatures():
    sig = inspect.signature(argtest.bind)
    assert str(sig) == "(a, b, c=None, d=4, *, e, f=6)"
    kinds = {name: p.kind for name, p in sig.parameters.items()}
    assert kinds["a"] is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert kinds["e"] is kinds["f"] is inspect.Parameter.KEYWORD_ONLY
    assert inspect.signature(argtest.kinds).parameters["f64"].default == 604800.0
    assert str(inspect.signature(argtest.Probe.echo)) == "(self, /, x, y=None)"
    assert str(inspect.signature(argtest.Probe)) == "(a, b=2)"


def test_docstrings_follow_the_signature():
    assert argtest.kinds.__doc__ == "Returns every argument as the argument layer converted it."
    assert argtest.Probe.__doc__ == "A probe of constructor parsing."
    assert argtest.Probe.twice.__doc__ == "Returns 2 * value."
    assert not argtest.bind.__doc__  # an empty description leaves no docstring
