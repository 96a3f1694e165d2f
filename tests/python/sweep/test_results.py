"""Result files: a table row per scenario and a run manifest per scenario that ran."""

import csv
import os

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
