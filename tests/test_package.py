"""The package as a newcomer meets it: the README's examples run and print
what the README shows, they and the stubs pass the type checker, the
version comes from the package metadata, and the demo answers --help."""

import pathlib
import re
import subprocess
import sys
from importlib import metadata

import pytest

import quorvel

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
ALLOWLIST = ROOT / "tests" / "typing" / "stubtest_allowlist.txt"


def readme_examples():
    """(python code, the output shown right after it or None), in order.
    A ```python block is a whole example; a ```py block is a fragment that
    uses names from around it (a table, a program) and is not run."""
    blocks = re.findall(r"^```(\w*)\n(.*?)^```$", README.read_text(encoding="utf-8"), re.M | re.S)
    examples = []
    for (language, code), following in zip(blocks, blocks[1:] + [("", "")]):
        if language == "python":
            examples.append((code, following[1] if following[0] == "text" else None))
    return examples


EXAMPLES = readme_examples()


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kwargs)


def test_readme_has_examples_with_their_output():
    assert len(EXAMPLES) >= 3
    assert all(output for _, output in EXAMPLES), "every example is followed by what it prints"


@pytest.mark.parametrize("code, output", EXAMPLES, ids=[f"example{i}" for i in range(len(EXAMPLES))])
def test_readme_example_prints_what_the_readme_shows(tmp_path, code, output):
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    done = run(sys.executable, str(script), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == output


def test_version_is_the_package_metadata_version():
    declared = re.search(r'^version = "(.+)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
    assert quorvel.__version__ == metadata.version("quorvel") == declared


@pytest.mark.parametrize("argv, shown", [(["--help"], "usage:"), (["2000"], "2,000 random demands")])
def test_demo_runs(argv, shown):
    done = run(sys.executable, "-m", "quorvel.demo", *argv)
    assert done.returncode == 0, done.stderr
    assert shown in done.stdout


def test_demo_refuses_a_bad_count_with_usage():
    done = run(sys.executable, "-m", "quorvel.demo", "many")
    assert done.returncode == 2
    assert "usage:" in done.stderr and "Traceback" not in done.stderr


# Type checking: mypy runs in a child process with its cache in tmp_path.


@pytest.fixture
def mypy(tmp_path):
    pytest.importorskip("mypy", reason='needs mypy: pip install ".[test]"')

    def check(*args):
        return run(sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), *args, cwd=tmp_path)

    return check


@pytest.mark.typecheck
@pytest.mark.skipif(sys.version_info < (3, 10), reason="the mypy releases for Python 3.9 misread the package's typing imports")
def test_stubs_match_the_module(tmp_path):
    pytest.importorskip("mypy", reason='needs mypy: pip install ".[test]"')
    done = run(sys.executable, "-m", "mypy.stubtest", "quorvel", "--allowlist", str(ALLOWLIST), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.typecheck
def test_readme_examples_pass_mypy_strict(tmp_path, mypy):
    files = []
    for i, (code, _) in enumerate(EXAMPLES):
        files.append(tmp_path / f"example{i}.py")
        files[-1].write_text(code, encoding="utf-8")
    done = mypy("--strict", *map(str, files))
    assert done.returncode == 0, done.stdout + done.stderr


# Each line is a misuse the stubs must flag (and the module refuses at run time).
MISUSES = """\
import datetime as dt
from quorvel import ExternalObject, MatrixRow, Program, UnitaryDemand, float_round
p = Program()
day = dt.datetime(2025, 1, 1)
p.add_branching_procedure_with_quantity_pred(index=1, branches=[], otherwise_procedure=None, backtrack=False)  # E
p.add_formula_procedure(1, "#1", "1")  # E
p.add_setenv_procedure(1, [("rate", 1.0)], 0)  # E
ExternalObject("a", 1) < ExternalObject("a", 2)  # E
class Mine(MatrixRow): ...  # E
float_round(2.675)  # E
UnitaryDemand(day, 1, day, {"a": [1]})  # E
p.execute(UnitaryDemand.default(), None) + 1  # E
"""


@pytest.mark.typecheck
def test_stubs_flag_misuse(tmp_path, mypy):
    (tmp_path / "misuse.py").write_text(MISUSES, encoding="utf-8")
    done = mypy("--strict", "--no-error-summary", "misuse.py")
    flagged = {int(n) for n in re.findall(r"^misuse\.py:(\d+): error", done.stdout, re.M)}
    expected = {n for n, line in enumerate(MISUSES.splitlines(), 1) if line.endswith("# E")}
    assert flagged == expected, done.stdout
