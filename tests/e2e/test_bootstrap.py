"""scripts/bootstrap.sh's check of the installed FerretDB, run on stand-ins of the binary."""
import subprocess

from conftest import TOP


def ferretdb_ok(tmp_path, script):
    """Runs bootstrap's ferretdb_ok (under its own shell options) with `script` as the only
    ferretdb on PATH; its exit status."""
    fake = tmp_path / "bin"
    fake.mkdir(exist_ok=True)
    if script is not None:
        (fake / "ferretdb").write_text("#!/bin/sh\n" + script)
        (fake / "ferretdb").chmod(0o755)
    text = (TOP / "scripts" / "bootstrap.sh").read_text()
    version = next(line for line in text.splitlines() if line.startswith("FERRETDB_VERSION="))
    start = text.index("ferretdb_ok() {")
    body = text[start:text.index("\n}\n", start) + 3]
    check = f"set -euo pipefail\n{version}\n{body}\nferretdb_ok"
    return subprocess.run(["bash", "-c", check], env={"PATH": f"{fake}:/usr/bin:/bin"}, timeout=30).returncode


def test_the_installed_version_is_recognised_whatever_follows_it(tmp_path):
    version = "echo 'version: v1.24.2'\n"
    cases = [
        ("the real output", version + "echo 'commit: unknown'\necho 'dirty: false'\n", 0),
        # Much more after the version line: a reader that stops at the first match leaves the
        # writer to die of SIGPIPE, which fails the check under pipefail.
        ("a long output", version + "yes 'more: text' | head -c 1000000\n", 0),
        ("another version", "echo 'version: v1.24.20'\n", 1),
        ("an older version", "echo 'version: v1.23.1'\n", 1),
        ("a binary that fails", version + "exit 3\n", 1),
        ("no binary", None, 1),
    ]
    for name, script, expected in cases:
        (tmp_path / name).mkdir()
        assert ferretdb_ok(tmp_path / name, script) == expected, name
