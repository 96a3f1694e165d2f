"""Random streams and trajectory hashes."""

import pytest

import _korvo as k


def test_stream_values():
    assert k.Rng().next_u64() == k.Rng(seed=0).next_u64() == 0xE220A8397B1DCDAF
    assert k.Rng(42).next_u64() == 0xBDD732262FEB6E95
    assert k.Rng(0).uniform() == 0.8833108082136426
    r = k.Rng(0)
    assert (r.normal(), r.normal()) == (0.9845279121083984, -0.17586928586197706)
    assert k.derive_seed(master_seed=0, stream_index=1) == 0x6E789E6AA1B965F4
    assert k.derive_seed(20260801, 0) == 16284043624936429165
    assert k.Rng(2**64 - 1).next_u64() == k.Rng(2**64 - 1).next_u64()


def test_overloads_share_one_stream():
    a, b = k.Rng(7), k.Rng(7)
    first = [a.uniform(), a.uniform(0.0, 1.0), a.uniform(lo=0.0, hi=1.0)]
    second = [b.uniform() for _ in range(3)]
    assert first == second
    a, b = k.Rng(7), k.Rng(7)
    assert a.normal() * 2.0 + 1.0 == b.normal(mean=1.0, stddev=2.0)
    assert a.normal(0.0, 1.0) == b.normal()  # the spare is shared
    assert k.Rng(3).uniform(2.0, 2.0) == 2.0


def test_hashes():
    assert k.TrajectoryHash().hex() == "cbf29ce484222325"
    assert k.TrajectoryHash().value() == 14695981039346656037
    h = k.TrajectoryHash()
    h.update_text("abc")
    assert h.hex() == k.hash_text("abc") == "e71fa2190541574b"
    h = k.TrajectoryHash()
    h.update(1.0)
    assert h.hex() == "aab1693229ba1db8"
    plus, minus = k.TrajectoryHash(), k.TrajectoryHash()
    plus.update(0.0)
    minus.update(value=-0.0)
    assert plus.hex() == minus.hex() == "a8c7f832281a39c5"
    h = k.TrajectoryHash()
    h.update_state(k.VehicleState())
    assert h.hex() == "39001cd93b6ec804"


@pytest.mark.parametrize(
    "text, same_as",
    [("a\0b", "a"), (b"abc", "abc"), (bytearray(b"abc"), "abc"), ("\u00e9", b"\xc3\xa9"),
     ("\0", "")],
)
def test_text_arguments(text, same_as):
    assert k.hash_text(text) == k.hash_text(same_as)


def test_text_that_is_not_utf8_encodable_is_refused():
    with pytest.raises((TypeError, UnicodeEncodeError)):
        k.hash_text("\udc80")
