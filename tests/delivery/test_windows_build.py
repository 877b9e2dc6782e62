"""The wheel for the deployment, CPython 3.6+ on 64-bit Windows, as
windows/build.py cross-compiles it: a .pyd that needs python3.dll and
Windows' own DLLs only, exports its init function alone, stays within the
3.6 stable ABI, and travels in a wheel laid out as the Linux one is.

The wheel is the one named by GET_DATA_WIN_WHEEL (`make test-windows` names
the one `make build-windows` wrote), else one built here from the session's
Linux wheel; without MinGW-w64 on the machine, and no wheel named, the tests
are skipped.
"""

import base64
import csv
import hashlib
import io
import re
import shutil
import subprocess
import zipfile

import pytest

from tests.support.wheels import assert_within_36_stable_abi

pytestmark = [pytest.mark.long, pytest.mark.builds]

OBJDUMP = "x86_64-w64-mingw32-objdump"
# Windows' own DLLs: the kernel and the C runtime (the old msvcrt.dll or
# the universal CRT behind its api-ms-win-crt-* forwarders).
SYSTEM_DLL = re.compile(r"kernel32\.dll|msvcrt\.dll|ucrtbase\.dll|api-ms-win-crt-[a-z0-9-]+\.dll")


@pytest.fixture(scope="session")
def pyd(windows_wheel, tmp_path_factory):
    if not shutil.which(OBJDUMP):
        pytest.skip("%s is not installed" % OBJDUMP)
    target = tmp_path_factory.mktemp("pyd") / "get_data.pyd"
    with zipfile.ZipFile(windows_wheel) as archive:
        target.write_bytes(archive.read("get_data.pyd"))
    return target


def headers(pyd):
    return subprocess.run([OBJDUMP, "-p", str(pyd)], stdout=subprocess.PIPE, universal_newlines=True,
                          check=True).stdout


def test_the_module_is_a_64_bit_windows_dll(pyd):
    described = subprocess.run([OBJDUMP, "-f", str(pyd)], stdout=subprocess.PIPE, universal_newlines=True,
                               check=True).stdout
    assert "file format pei-x86-64" in described
    assert "DLL" in headers(pyd).split("Characteristics")[1].split("\n\n")[0]


def test_the_module_needs_python3_dll_and_windows_own_dlls_only(pyd):
    dlls = [name.lower() for name in re.findall(r"DLL Name: (\S+)", headers(pyd))]
    assert "python3.dll" in dlls
    assert not [name for name in dlls if re.match(r"python3\d", name)], dlls
    others = [name for name in dlls if name != "python3.dll" and not SYSTEM_DLL.fullmatch(name)]
    assert others == [], "DLLs a CPython 3.6 installation does not bring: %s" % others


def test_the_module_exports_its_init_function_alone(pyd):
    table = headers(pyd).split("[Ordinal/Name Pointer] Table")[1].split("\n\n")[0]
    assert re.findall(r"\]\s+(\S+)", table) == ["PyInit_get_data"]


def test_the_module_stays_within_the_36_stable_abi(windows_wheel):
    assert_within_36_stable_abi(windows_wheel)


def test_the_wheel_carries_what_the_linux_wheel_does(windows_wheel, wheel):
    with zipfile.ZipFile(wheel) as linux, zipfile.ZipFile(windows_wheel) as windows:
        linux_names = [name.replace("get_data.abi3.so", "get_data.pyd") for name in linux.namelist()]
        assert windows.namelist() == linux_names
        info = next(name for name in linux.namelist() if name.endswith(".dist-info/METADATA")).rsplit("/", 1)[0]
        for name in windows.namelist():
            if name.endswith((".pyi", "/METADATA", "/top_level.txt")):
                assert windows.read(name) == linux.read(name), name
        tags = [line for line in windows.read(info + "/WHEEL").decode().splitlines() if line.startswith("Tag:")]
        assert tags == ["Tag: cp36-abi3-win_amd64"]
        assert windows_wheel.name == wheel.name.rsplit("-", 1)[0] + "-win_amd64.whl"
        rows = list(csv.reader(io.StringIO(windows.read(info + "/RECORD").decode())))
        assert sorted(row[0] for row in rows) == sorted(windows.namelist())
        for name, digest, size in rows:
            if name.endswith("/RECORD"):
                assert (digest, size) == ("", "")
                continue
            content = windows.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=").decode()
            assert (digest, size) == ("sha256=" + expected, str(len(content))), name
