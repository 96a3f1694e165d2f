"""Lints the Python with ruff and checks the C++ layout with clang-format.

    python3 tools/lint.py            the lines changed against the merge base with main
    python3 tools/lint.py --all      every tracked file
    python3 tools/lint.py --base REF the lines changed against the merge base with REF

ruff reads its rules from pyproject.toml ([tool.ruff]), clang-format from
.clang-format; both come pinned with the `lint` extra. By default only the lines
a branch changed (committed or not, and every line of a new file) are held to
them, so a branch is answerable for what it wrote and does not reformat code
that other branches are changing too; --all holds every line to them. Exits 1
listing the findings, 0 when there are none.
"""

import argparse
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYTHON = (".py", ".pyi")
CXX = (".cpp", ".hpp")
# "path:line:column: CODE message" as `ruff check --output-format concise` writes it.
RUFF_FINDING = re.compile(r"^(?P<path>[^:\s][^:]*):(?P<line>\d+):\d+: ")
HUNK = re.compile(r"^@@ -\S+ \+(?P<start>\d+)(?:,(?P<count>\d+))? @@")


def git(*args):
    return subprocess.run(["git", *args], cwd=ROOT, check=True, capture_output=True,
                          text=True).stdout


def tracked(suffixes):
    return [path for path in git("ls-files").splitlines() if path.endswith(suffixes)]


def merge_base(ref):
    """The merge base of HEAD with ref, or with origin/ref; None without either."""
    for candidate in (ref, f"origin/{ref}"):
        try:
            return git("merge-base", "HEAD", candidate).strip()
        except subprocess.CalledProcessError:
            pass
    return None


def changed_lines(base, suffixes):
    """{path: set of changed line numbers, or None for every line} against base."""
    changed = {}
    path = None
    for line in git("diff", "-U0", "--no-color", "--diff-filter=d", base).splitlines():
        if line.startswith("+++ "):
            path = line[6:] if line.startswith("+++ b/") else None
            if path is not None and path.endswith(suffixes):
                changed.setdefault(path, set())
            else:
                path = None
        elif path is not None and (hunk := HUNK.match(line)):
            start, count = int(hunk["start"]), int(hunk["count"] or 1)
            changed[path].update(range(start, start + count))
    for path in git("ls-files", "--others", "--exclude-standard").splitlines():
        if path.endswith(suffixes):
            changed[path] = None
    return {path: lines for path, lines in changed.items() if lines != set()}


def ruff(files):
    """Findings of `ruff check` on files ({path: lines or None}) within their lines."""
    if not files:
        return []
    result = subprocess.run(
        [sys.executable, "-m", "ruff", "check", "--output-format", "concise", "--no-fix",
         "--force-exclude", *files], cwd=ROOT, capture_output=True, text=True)
    if result.returncode not in (0, 1):
        raise SystemExit(f"ruff failed:\n{result.stderr}")
    findings = []
    for line in result.stdout.splitlines():
        match = RUFF_FINDING.match(line)
        if match:
            lines = files.get(match["path"])
            if lines is None or int(match["line"]) in lines:
                findings.append(line)
    return findings


def ranges(lines):
    """Sorted line numbers as clang-format's first:last ranges."""
    out, run = [], []
    for n in sorted(lines):
        if run and n == run[-1] + 1:
            run.append(n)
        else:
            if run:
                out.append(f"{run[0]}:{run[-1]}")
            run = [n]
    if run:
        out.append(f"{run[0]}:{run[-1]}")
    return out


def clang_format(files):
    """clang-format's complaints about files ({path: lines or None}) within their lines."""
    findings = []
    for path, lines in sorted(files.items()):
        line_args = [] if lines is None else [f"--lines={r}" for r in ranges(lines)]
        result = subprocess.run(["clang-format", "--dry-run", "--Werror", *line_args, path],
                                cwd=ROOT, capture_output=True, text=True)
        if result.returncode != 0:
            findings += [line for line in result.stderr.splitlines()
                         if ": error: " in line or ": warning: " in line]
    return findings


def main(argv):
    parser = argparse.ArgumentParser(prog="tools/lint.py", description=__doc__.split("\n")[0])
    parser.add_argument("--all", action="store_true", help="every line of every tracked file")
    parser.add_argument("--base", default="main", help="compare with the merge base with this")
    args = parser.parse_args(argv)
    if args.all:
        python = dict.fromkeys(tracked(PYTHON))
        cxx = dict.fromkeys(tracked(CXX))
        scope = "every tracked file"
    else:
        base = merge_base(args.base)
        if base is None:
            # A checkout without that branch (a CI clone of a single branch)
            # has no changes of its own to check.
            print(f"lint: no merge base with {args.base!r} or origin/{args.base}: nothing "
                  f"to compare with (tools/lint.py --all checks every file)")
            return 0
        python = changed_lines(base, PYTHON)
        cxx = changed_lines(base, CXX)
        scope = f"the lines changed since {base[:12]}"
    findings = ruff(python) + clang_format(cxx)
    for finding in findings:
        print(finding)
    print(f"lint: {len(findings)} findings in {scope} "
          f"({len(python)} Python files, {len(cxx)} C++ files)")
    if findings:
        print("fix them (`ruff check --fix FILE`, `clang-format -i --lines=FIRST:LAST FILE`) "
              "or, for a rule that does not fit, change its configuration in pyproject.toml or "
              ".clang-format")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
