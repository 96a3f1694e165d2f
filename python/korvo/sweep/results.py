"""A sweep's results as files: one table row per scenario (CSV, and Parquet where
pyarrow is installed) and one run manifest per scenario that ran."""

import csv
import os
from typing import Any

# Result fields written before the scenario's columns, in this order.
RESULT_COLUMNS = ["index", "ok", "error", "trajectory_hash", "steps", "final_speed",
                  "peak_yaw_rate", "peak_lateral_acceleration", "seconds", "backend", "host",
                  "pid"]


def _flatten(prefix, value, out):
    if isinstance(value, dict):
        for key, item in value.items():
            _flatten(f"{prefix}.{key}" if prefix else key, item, out)
    else:
        out[prefix] = value


def result_rows(results):
    """One flat dict per result: the result's fields, then the scenario's (nested keys
    joined with "."). The manifest and build identity are left to the manifest files."""
    rows = []
    for i, result in enumerate(results):
        row = {column: result.get(column) for column in RESULT_COLUMNS}
        if row["index"] is None:
            row["index"] = i
        _flatten("", result.get("scenario") or {}, row)
        rows.append(row)
    return rows


def write_results(results: list[dict[str, Any]],
                  directory: str | os.PathLike[str]) -> list[str]:
    """Writes results.csv (and results.parquet where pyarrow is installed) and each
    result's run manifest as manifests/<index>.json into `directory`, which is created.
    Returns the paths written."""
    os.makedirs(os.path.join(directory, "manifests"), exist_ok=True)
    rows = result_rows(results)
    columns = list(dict.fromkeys(key for row in rows for key in row)) or RESULT_COLUMNS
    written = []
    path = os.path.join(directory, "results.csv")
    with open(path, "w", newline="", encoding="utf-8") as out:
        writer = csv.DictWriter(out, fieldnames=columns)
        writer.writeheader()
        writer.writerows(rows)
    written.append(path)
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        pyarrow = None
    if pyarrow is not None:
        table = {}
        for column in columns:
            values = [row.get(column) for row in rows]
            kinds = {type(v) for v in values if v is not None}
            if len(kinds) > 1 and kinds != {int, float}:
                # A column such as params given as a car name in one scenario and a
                # number in another: written as text.
                values = [None if v is None else str(v) for v in values]
            table[column] = values
        path = os.path.join(directory, "results.parquet")
        pyarrow.parquet.write_table(pyarrow.table(table), path)
        written.append(path)
    width = max(4, len(str(len(results) - 1)))
    for i, result in enumerate(results):
        if result.get("manifest"):
            path = os.path.join(directory, "manifests", f"{result.get('index', i):0{width}d}.json")
            with open(path, "w", encoding="utf-8", newline="") as out:
                out.write(result["manifest"])
            written.append(path)
    return written
