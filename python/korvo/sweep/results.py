"""A sweep's results as files: one table row per scenario (CSV, and Parquet where
pyarrow is installed) and one run manifest per scenario that ran."""

import csv
import io
import json
import os
import re
import shutil
import stat
from typing import Any

from korvo._files import write_atomic

# Result fields written before the scenario's columns, in this order.
RESULT_COLUMNS = ["index", "ok", "error", "trajectory_hash", "steps", "first_non_finite_step",
                  "final_speed", "peak_yaw_rate", "peak_lateral_acceleration", "seconds",
                  "backend", "host", "pid", "race_directory"]

# What write_results writes into its directory.
MANIFESTS = "manifests"
CSV_FILE = "results.csv"
PARQUET_FILE = "results.parquet"
_MANIFEST_NAME = re.compile(r"[0-9]+\.json")


def _flatten(prefix, value, out):
    if isinstance(value, dict):
        for key, item in value.items():
            _flatten(f"{prefix}.{key}" if prefix else key, item, out)
    elif isinstance(value, list):
        # A race's cars: one cell of JSON text.
        out[prefix] = json.dumps(value)
    else:
        out[prefix] = value


def result_rows(results):
    """One flat dict per result: the result's fields, a race's figures per car
    (race.<car>.<figure>), then the scenario's (nested keys joined with "."). The
    manifest and build identity are left to the manifest files."""
    rows = []
    for i, result in enumerate(results):
        row = {column: result.get(column) for column in RESULT_COLUMNS}
        if row["index"] is None:
            row["index"] = i
        if result.get("race"):
            _flatten("race", result["race"], row)
        _flatten("", result.get("scenario") or {}, row)
        rows.append(row)
    return rows


def index_name(index, count):
    """The file name stem of scenario `index` of `count`: 0007, so that names sort."""
    return f"{index:0{max(4, len(str(count - 1)))}d}"


def place_problem(directory):
    """Why no directory could be created or written at `directory`, as a text, or None
    when one can: it is a directory this process may write, or the nearest ancestor
    that exists is."""
    path = os.path.abspath(os.fspath(directory))
    existing = path
    while True:
        try:
            info = os.stat(existing)
            break
        except FileNotFoundError:
            if os.path.lexists(existing):
                return f"{existing} is a symbolic link to nothing"
            existing = os.path.dirname(existing)
        except OSError as e:
            return f"{existing}: {e.strerror}"
    if not stat.S_ISDIR(info.st_mode):
        return f"{existing} is not a directory"
    if not os.access(existing, os.W_OK | os.X_OK):
        return f"{existing} is not writable"
    return None


def output_problem(directory):
    """Why write_results could not write into `directory`, as a text, or None when it
    can. A sweep checks this before it runs anything."""
    problem = place_problem(directory)
    if problem is not None or not os.path.isdir(directory):
        return problem
    for name, directory_wanted in ((MANIFESTS, True), (CSV_FILE, False), (PARQUET_FILE, False)):
        entry = os.path.join(directory, name)
        if not os.path.lexists(entry):
            continue
        if os.path.isdir(entry) != directory_wanted:
            kind = "not a directory" if directory_wanted else "a directory"
            return f"{entry} is {kind}"
        if directory_wanted and not os.access(entry, os.W_OK | os.X_OK):
            return f"{entry} is not writable"
    return None


def prune(directory, keep):
    """Removes what an earlier, larger sweep left in `directory`: the numbered manifests
    and race directories whose names are not in `keep`. Anything else stays."""
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if name in keep:
            continue
        if _MANIFEST_NAME.fullmatch(name) and os.path.isfile(path):
            os.unlink(path)
        elif name.isdigit() and os.path.isfile(os.path.join(path, "race.json")):
            shutil.rmtree(path)


def _parquet(columns, rows):
    """The rows as Parquet file contents, or None without pyarrow."""
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        return None
    table = {}
    for column in columns:
        values = [row.get(column) for row in rows]
        kinds = {type(v) for v in values if v is not None}
        if len(kinds) > 1 and kinds != {int, float}:
            # A column such as params given as a car name in one scenario and a
            # number in another: written as text.
            values = [None if v is None else str(v) for v in values]
        table[column] = values
    out = io.BytesIO()
    pyarrow.parquet.write_table(pyarrow.table(table), out)
    return out.getvalue()


def write_results(results: list[dict[str, Any]],
                  directory: str | os.PathLike[str]) -> list[str]:
    """Writes results.csv (and results.parquet where pyarrow is installed) and each
    result's run manifest as manifests/<index>.json into `directory`, which is created.
    Returns the paths written.

    Each file is written whole or not at all (to a temporary file beside it, then
    renamed). The manifests go first and the tables last; what an earlier sweep left
    in the directory under these names is replaced or removed, so that the
    directory describes this sweep alone."""
    manifests = os.path.join(directory, MANIFESTS)
    os.makedirs(manifests, exist_ok=True)
    written = []
    for i, result in enumerate(results):
        if result.get("manifest"):
            name = index_name(result.get("index", i), len(results))
            path = os.path.join(manifests, f"{name}.json")
            write_atomic(path, result["manifest"].encode("utf-8"))
            written.append(path)
    prune(manifests, {os.path.basename(path) for path in written})

    rows = result_rows(results)
    columns = list(dict.fromkeys(key for row in rows for key in row)) or RESULT_COLUMNS
    path = os.path.join(directory, PARQUET_FILE)
    parquet = _parquet(columns, rows)
    if parquet is not None:
        write_atomic(path, parquet)
        written.append(path)
    elif os.path.lexists(path):
        os.unlink(path)
    text = io.StringIO(newline="")
    writer = csv.DictWriter(text, fieldnames=columns)
    writer.writeheader()
    writer.writerows(rows)
    path = os.path.join(directory, CSV_FILE)
    write_atomic(path, text.getvalue().encode("utf-8"))
    written.append(path)
    return written
