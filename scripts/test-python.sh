#!/usr/bin/env bash
# Installs the Python package into a fresh virtual environment of the python3 on the PATH,
# as the README says, and runs its tests against the installed copy. Argument: the build
# folder holding the tarvik command.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
venv=$build/venv
rm -rf "$venv"
python3 -m venv --system-site-packages "$venv"
py=$venv/bin/python
"$py" -m pip install -q --no-build-isolation ./bindings/python
# pytest and the packages the tests use (so that none is skipped) may exist only for
# Debian's python3: the same Python version can import them.
if ! "$py" -c 'import pytest, numpy, scipy, sklearn, joblib, matplotlib' 2>/dev/null; then
	same=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
	debian=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)
	if [ "$same" = "$debian" ]; then
		site=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
		echo /usr/lib/python3/dist-packages >"$site/debian-packages.pth"
	elif ! "$py" -c 'import pytest' 2>/dev/null; then
		echo "no pytest for Python $same" >&2
		exit 1
	fi
fi
# Away from the sources, so that the installed package is the one imported; pytest's
# status 5 (no test collected) fails like any other.
cd "$build"
TARVIK_BINARY=$build/tarvik TARVIK_SOURCE_DIR=$root \
	"$py" -m pytest -q -p no:cacheprovider "$root/bindings/python/tests"
