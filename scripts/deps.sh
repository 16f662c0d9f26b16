#!/usr/bin/env bash
# Installs the system packages the build and tests need, when missing.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -e /usr/lib/x86_64-linux-gnu/cmake/GTest ] || [ -e /usr/lib/cmake/GTest ] || need+=(libgtest-dev libgmock-dev)
command -v javac >/dev/null || need+=(default-jdk-headless)
[ -e /usr/include/pybind11/pybind11.h ] || need+=(pybind11-dev)
[ -x /usr/bin/python3-config ] || need+=(python3-dev)
/usr/bin/python3 -c 'import pytest' 2>/dev/null || need+=(python3-pytest)
# Python tests compare figures with scikit-learn's and draw with Matplotlib.
/usr/bin/python3 -c 'import sklearn' 2>/dev/null || need+=(python3-sklearn)
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null || need+=(python3-matplotlib)
command -v python3 >/dev/null && python3 -c 'import venv, ensurepip' 2>/dev/null || need+=(python3-venv)
# The Python tests use NumPy, SciPy, scikit-learn, joblib and Matplotlib: none is skipped.
for mod in numpy:python3-numpy scipy:python3-scipy sklearn:python3-sklearn joblib:python3-joblib \
	matplotlib:python3-matplotlib; do
	/usr/bin/python3 -c "import ${mod%%:*}" 2>/dev/null || need+=("${mod#*:}")
done
# The install test builds consumers with pkg-config and renders the manual page.
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v groff >/dev/null || need+=(groff-base)
# Training over MPI and its tests.
[ -e /usr/lib/x86_64-linux-gnu/openmpi/include/mpi.h ] || need+=(libopenmpi-dev)
command -v mpirun >/dev/null || need+=(openmpi-bin)
if [ ${#need[@]} -gt 0 ]; then
	if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO=sudo; fi
	$SUDO apt-get update -q
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need[@]}"
fi
