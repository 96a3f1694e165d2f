"""The first sweep of the sweeps page runs as pasted, and every axis in it changes the
result."""

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[3]


def test_the_first_sweep_runs_and_its_axes_matter(tmp_path):
    page = (ROOT / "docs" / "sweeps.md").read_text()
    section = page[page.index("## A first sweep"):]
    code = re.search(r"```python\n(.*?)```", section, re.DOTALL).group(1)
    (tmp_path / "example.py").write_text(code)
    done = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    yaw_rates = [line.rsplit("peak yaw rate ", 1)[1] for line in lines if "yaw rate" in line]
    laps = [line.rsplit("lap ", 1)[1] for line in lines if line.endswith(" s")
            and "lap" in line]
    assert len(yaw_rates) == 6 and len(set(yaw_rates)) == 6
    assert len(laps) == 4 and len(set(laps)) == 4
    assert sorted(p.name for p in (tmp_path / "races").iterdir()) == [
        "0000", "0001", "0002", "0003"]
    assert (tmp_path / "sweep_out" / "results.csv").is_file()
