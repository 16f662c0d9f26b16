"""Build backend of the tarvik package, for `pip install --no-build-isolation .`.

CMake builds the library and the extension for the interpreter that runs pip; the wheel
holds the package's sources, the extension and the library beside it. Nothing is
downloaded: only the standard library, CMake and the compiler are used.
"""

import base64
import hashlib
import os
import re
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def _version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(tarvik VERSION ([0-9.]+)", f.read()).group(1)


def _tag():
    impl = "cp%d%d" % sys.version_info[:2]
    plat = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{impl}-{impl}-{plat}"


def _dist_info():
    return f"tarvik-{_version()}.dist-info"


def _metadata():
    return (
        "Metadata-Version: 2.1\n"
        "Name: tarvik\n"
        f"Version: {_version()}\n"
        "Summary: Sequence labelling with log-linear models (CRF, maxent, MEMM)\n"
        "Requires-Python: >=3.8\n"
    )


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    path = os.path.join(metadata_directory, _dist_info())
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    return _dist_info()


def _build(build_dir):
    jobs = str(os.cpu_count() or 1)
    subprocess.run(
        ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
         "-DTARVIK_PYTHON=ON", "-DTARVIK_TESTS=OFF", "-DTARVIK_JAVA=OFF",
         "-DTARVIK_BENCH=OFF", f"-DPython3_EXECUTABLE={sys.executable}"],
        check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", build_dir, "-j", jobs, "--target", "_tarvik"],
                   check=True, stdout=sys.stderr)
    listing = os.path.join(build_dir, "bindings", "python", "package-files.txt")
    if not os.path.exists(listing):
        sys.exit("tarvik: CMake did not configure the Python binding (see its messages)")
    with open(listing, encoding="utf-8") as f:
        ext, lib, soname = f.read().split("\n")[:3]
    return ext, lib, soname


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = {}
    pkg = os.path.join(HERE, "tarvik")
    for name in sorted(os.listdir(pkg)):
        if name.endswith(".py") or name == "py.typed":
            with open(os.path.join(pkg, name), "rb") as f:
                files["tarvik/" + name] = f.read()
    with tempfile.TemporaryDirectory(prefix="tarvik-build-") as build_dir:
        ext, lib, soname = _build(build_dir)
        with open(ext, "rb") as f:
            files["tarvik/" + os.path.basename(ext)] = f.read()
        with open(lib, "rb") as f:
            files["tarvik/" + soname] = f.read()
    info = _dist_info()
    files[info + "/METADATA"] = _metadata().encode()
    files[info + "/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: tarvik\nRoot-Is-Purelib: false\n"
        f"Tag: {_tag()}\n").encode()
    record = []
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        record.append(f"{name},sha256={digest.decode()},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[info + "/RECORD"] = ("\n".join(record) + "\n").encode()
    wheel = f"tarvik-{_version()}-{_tag()}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            info_ = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info_.external_attr = (0o755 if name.endswith(".so") else 0o644) << 16
            info_.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info_, data)
    return wheel
