"""Result files: a table row per scenario and a run manifest per scenario that ran."""

import csv
import errno
import os
import sys

import pytest

from korvo import sweep


def test_results_are_written_as_tables_and_manifests(serial, tmp_path):
    written = sweep.write_results(serial, tmp_path / "out")
    with open(tmp_path / "out" / "results.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == len(serial)
    assert list(rows[0])[:len(sweep.RESULT_COLUMNS)] == sweep.RESULT_COLUMNS
    assert {"tier", "manoeuvre.steer", "params.mass", "seed"} <= set(rows[0])
    for row, result in zip(rows, serial):
        assert row["trajectory_hash"] == (result["trajectory_hash"] or "")
        assert row["manoeuvre.steer"] == repr(result["scenario"]["manoeuvre"]["steer"])
        if result["ok"]:
            assert float(row["peak_yaw_rate"]) == result["peak_yaw_rate"]
    manifests = sorted(os.listdir(tmp_path / "out" / "manifests"))
    ok = [r for r in serial if r["ok"]]
    assert manifests == [f"{r['index']:04d}.json" for r in ok]
    with open(tmp_path / "out" / "manifests" / manifests[-1]) as f:
        assert f.read() == ok[-1]["manifest"]
    pyarrow_parquet = pytest.importorskip("pyarrow.parquet")
    assert str(tmp_path / "out" / "results.parquet") in written
    table = pyarrow_parquet.read_table(tmp_path / "out" / "results.parquet").to_pylist()
    assert [r["trajectory_hash"] for r in table] == [r["trajectory_hash"] for r in serial]


def test_results_replace_an_earlier_sweep_whole(serial, tmp_path, monkeypatch):
    out = tmp_path / "out"
    sweep.write_results(serial, out)
    before = {path: path.read_bytes() for path in out.rglob("*") if path.is_file()}
    (out / "manifests" / "notes.txt").write_text("not the sweep's")

    # A write that fails part-way leaves every file as it was, and no temporary file.
    def fail(fd):
        raise OSError(errno.EIO, "I/O error")

    with monkeypatch.context() as patch:
        patch.setattr(os, "fsync", fail)
        with pytest.raises(OSError, match="I/O error"):
            sweep.write_results(serial[:3], out)
    assert {path: path.read_bytes() for path in out.rglob("*")
            if path.is_file() and path.name != "notes.txt"} == before

    # Written again with three results and no pyarrow: the directory holds this sweep
    # alone, and what is not the sweep's is left alone.
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    written = sweep.write_results(serial[:3], out)
    assert sorted(os.listdir(out / "manifests")) == ["0000.json", "0001.json", "0002.json",
                                                     "notes.txt"]
    assert sorted(os.listdir(out)) == ["manifests", "results.csv"]
    assert len(written) == 4
    with open(out / "results.csv", newline="") as f:
        assert [row["index"] for row in csv.DictReader(f)] == ["0", "1", "2"]
