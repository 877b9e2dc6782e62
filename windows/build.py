"""Cross-compile the module for CPython 3.6+ on 64-bit Windows and write its
wheel, dist/get_data-<version>-cp36-abi3-win_amd64.whl.

    .venv/bin/python windows/build.py [--linux-wheel WHEEL] [--dist DIR] [--build DIR]

Needs MinGW-w64 (Debian's g++-mingw-w64-x86-64-posix and
binutils-mingw-w64-x86-64; `make build-windows` installs them), nasm for the
inflater's assembly (third_party/isa-l), and the
headers of a CPython 3.6 (pyenv's, or the folder named by
GET_DATA_PY36_INCLUDE), and the Linux wheel of the same version in dist/
(`make build`; or the one given: `make build-windows` gives the one in build/wheel), whose metadata
and stubs the Windows wheel carries unchanged. The sources are those of tools/sources.py, each compiled
by MinGW-w64's compiler of its language.

The headers are copied to build/windows/include without the build machine's
pyconfig.h: Python.h includes "pyconfig.h" in quotes, which finds the one
beside it before any -I folder. windows/pyconfig.h describes the Windows
interpreter instead. The module links against python3.dll, the DLL of the
stable ABI, through an import library made here with dlltool from the
symbols the objects take from the interpreter; the symbols the headers
declare as data (type objects, exception pointers, None and the booleans)
are marked DATA in it. The C++ runtime is linked in statically, so the
module needs no DLL that CPython 3.6 does not bring.
"""

import argparse
import base64
import configparser
import hashlib
import os
import re
import shutil
import subprocess
import sys
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import pyenv  # noqa: E402  (tools/pyenv.py)
import sources as source_list  # noqa: E402  (tools/sources.py, the one list of the sources)

TARGET = "x86_64-w64-mingw32"
CXX = TARGET + "-g++-posix"
CC = TARGET + "-gcc-posix"
COMPILERS = {"c++": CXX, "c": CC}
FLAGS = ["-O2", "-DNDEBUG", "-DPy_LIMITED_API=0x03060000", "-Wall", "-Wextra"]
LANGUAGE_FLAGS = {"c++": ["-std=c++17"], "c": []}
# Warnings fail the build of the project's own sources (those `make lint`
# checks), not of a vendored library's.
OWN_FLAGS = ["-Werror"]
LINK = ["-shared", "-s", "-static-libgcc", "-static-libstdc++", "-static"]
# Narrowing that LLP64 makes lossy (a Py_ssize_t or long long into a long)
# is an error here, though the Linux build never sees it.
CLANG = ["clang++", "--target=x86_64-w64-windows-gnu", "-fsyntax-only", "-Wshorten-64-to-32", "-Wconversion"]
PLATFORM_TAG = "win_amd64"


def run(*command, **kwargs):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                            **kwargs)
    if result.returncode != 0:
        sys.exit("%s failed:\n%s" % (" ".join(str(part) for part in command), result.stdout))
    return result.stdout


def python36_include():
    given = os.environ.get("GET_DATA_PY36_INCLUDE")
    if given:
        return Path(given)
    versions = pyenv.versions_folder()
    found = sorted(versions.glob("3.6.*/include/python3.6m/Python.h"))
    if not found:
        sys.exit("no CPython 3.6 headers in %s (set GET_DATA_PY36_INCLUDE to a folder holding Python.h)" % versions)
    return found[-1].parent


def copy_headers(source, build):
    include = build / "include"
    shutil.rmtree(include, ignore_errors=True)
    shutil.copytree(source, include, ignore=shutil.ignore_patterns("pyconfig.h"))
    return include


def data_symbols(include):
    """Names the headers declare with PyAPI_DATA, some several to a line
    (`PyAPI_DATA(struct _longobject) _Py_FalseStruct, _Py_TrueStruct;`)."""
    names = set()
    for header in include.rglob("*.h"):
        text = header.read_text(errors="replace")
        for declarators in re.findall(r"PyAPI_DATA\([^()]*(?:\([^()]*\))?[^()]*\)([^;]*);", text):
            for declarator in declarators.split(","):
                # The first name in `*(*PyOS_ReadlineFunctionPointer)(FILE *, ...)`
                # or `*PyExc_TypeError` or `_Py_NoneStruct`.
                found = re.search(r"[A-Za-z_]\w*", declarator)
                if found:
                    names.add(found.group(0))
    return names


def flags(source):
    """The compiler's options for one source (a path relative to the root)."""
    own = OWN_FLAGS if source in source_list.lint_sources() else []
    return FLAGS + LANGUAGE_FLAGS[source_list.language_of(source)] + own


# The inflater, ISA-L's igzip (third_party/isa-l/sources.txt): its C sources
# compiled as C, its assembly by nasm for 64-bit Windows, both into one
# static archive linked after the module's objects.
INFLATER = ROOT / "third_party" / "isa-l"
INFLATER_INCLUDE = [INFLATER / "include", INFLATER / "igzip", INFLATER / "crc"]
INFLATER_DEFINES = ["-DNDEBUG", "-DAS_FEATURE_LEVEL=10", "-DHAVE_AS_KNOWS_AVX512"]


def includes(include):
    folders = [ROOT / folder for folder in source_list.include_dirs()] + [ROOT / "windows", include]
    return [arg for folder in folders for arg in ("-I", str(folder))] + ["-isystem", str(INFLATER / "include")]


def inflater_archive(build):
    sources = [ROOT / path for path in source_list.vendored_sources("third_party/isa-l")]
    folder = build / "inflater"
    folder.mkdir(parents=True, exist_ok=True)
    flags = INFLATER_DEFINES + [arg for path in INFLATER_INCLUDE for arg in ("-I", str(path) + "/")]

    def make(source):
        target = folder / ("%s_%s.o" % (source.parent.name, source.stem))
        if source.suffix == ".c":
            run(CC, "-O2", "-w", *flags, "-c", str(source), "-o", str(target))
        else:
            run("nasm", "-f", "win64", *flags, "-o", str(target), str(source))
        return target

    with ThreadPoolExecutor() as pool:
        objects = list(pool.map(make, sources))
    archive = folder / "libisal_inflater.a"
    if archive.exists():
        archive.unlink()
    run(TARGET + "-ar", "rcs", str(archive), *map(str, objects))
    return archive


def library_headers():
    """MinGW-w64's C++ and C library headers, in g++'s order, without gcc's
    own intrinsics (clang brings its own)."""
    listing = run(CXX, "-E", "-x", "c++", "-", "-v", input="")
    folders = listing.split("#include <...> search starts here:")[1].split("End of search list.")[0].split()
    return [arg for folder in folders if not re.search(r"/include(-fixed)?$", folder) or "mingw32/include" in folder
            for arg in ("-isystem", os.path.normpath(folder))]


def check_with_clang(include):
    headers = library_headers()
    with ThreadPoolExecutor() as pool:
        list(pool.map(lambda source: run(*CLANG, *flags(source), "-nostdinc++", "-nostdlibinc", *headers,
                                         *includes(include), str(ROOT / source)), source_list.lint_sources()))


def compile_objects(include, build):
    (build / "obj").mkdir(parents=True, exist_ok=True)
    sources = source_list.compiled()
    objects = [build / "obj" / (source.rsplit(".", 1)[0].replace("/", "_") + ".o") for source in sources]
    with ThreadPoolExecutor() as pool:
        list(pool.map(lambda pair: run(COMPILERS[source_list.language_of(pair[0])], *flags(pair[0]),
                                       *includes(include), "-c", str(ROOT / pair[0]), "-o", str(pair[1])),
                      zip(sources, objects)))
    return objects


def import_library(objects, data, build):
    """An import library for the symbols of python3.dll the objects use."""
    imported = set()
    for line in run(TARGET + "-nm", "--undefined-only", "--format=posix", *map(str, objects)).splitlines():
        name = line.split()[0] if line.strip() and not line.endswith(":") else ""
        if name.startswith("__imp_"):
            name = name[len("__imp_"):]
            if name.startswith(("Py", "_Py")):
                imported.add(name)
    definition = build / "python3.def"
    lines = ["LIBRARY python3.dll", "EXPORTS"]
    lines += ["    %s%s" % (name, " DATA" if name in data else "") for name in sorted(imported)]
    definition.write_text("\n".join(lines) + "\n")
    library = build / "libpython3.a"
    run(TARGET + "-dlltool", "--dllname", "python3.dll", "--def", str(definition), "--output-lib", str(library))
    return library


def record_line(name, content):
    digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(content))


def write_wheel(linux_wheel, module, dist):
    """The Linux wheel's contents with the .pyd in place of the .so, tagged
    for 64-bit Windows."""
    name = linux_wheel.name.replace("-" + linux_wheel.stem.split("-")[-1] + ".whl", "-%s.whl" % PLATFORM_TAG)
    target = dist / name
    entries = []
    with zipfile.ZipFile(linux_wheel) as source:
        for info in source.infolist():
            if info.filename.endswith(".abi3.so"):
                entries.append(("get_data.pyd", module.read_bytes()))
            elif info.filename.endswith(".dist-info/WHEEL"):
                text = source.read(info).decode()
                text = re.sub(r"^Tag: (.*)-[^-\n]+$", r"Tag: \1-" + PLATFORM_TAG, text, flags=re.M)
                entries.append((info.filename, text.encode()))
            elif not info.filename.endswith(".dist-info/RECORD"):
                entries.append((info.filename, source.read(info)))
            else:
                record = info.filename
    lines = [record_line(entry, content) for entry, content in entries] + [record + ",,"]
    entries.append((record, ("\n".join(lines) + "\n").encode()))
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as wheel:
        for entry, content in entries:
            wheel.writestr(entry, content)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--linux-wheel", type=Path, help="default: this version's in dist/")
    parser.add_argument("--dist", type=Path, default=ROOT / "dist", help="where the wheel goes")
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "windows", help="intermediate files")
    args = parser.parse_args()
    for tool in (CXX, CC, TARGET + "-nm", TARGET + "-ar", TARGET + "-dlltool", CLANG[0], "nasm"):
        if not shutil.which(tool):
            sys.exit("%s is missing (Debian: g++-mingw-w64-x86-64-posix, binutils-mingw-w64-x86-64, clang, nasm)"
                     % tool)
    linux_wheel = args.linux_wheel
    if linux_wheel is None:
        metadata = configparser.ConfigParser()
        metadata.read(str(ROOT / "setup.cfg"))
        version = metadata["metadata"]["version"]
        found = sorted((ROOT / "dist").glob("get_data-%s-cp36-abi3-linux_*.whl" % version))
        if not found:
            sys.exit("no Linux wheel of get_data %s in dist/: run `make build` first" % version)
        linux_wheel = found[-1]
    build = args.build
    build.mkdir(parents=True, exist_ok=True)
    args.dist.mkdir(parents=True, exist_ok=True)
    include = copy_headers(python36_include(), build)
    check_with_clang(include)
    objects = compile_objects(include, build)
    library = import_library(objects, data_symbols(include), build)
    inflater = inflater_archive(build)
    module = build / "get_data.pyd"
    run(CXX, *LINK, "-o", str(module), *map(str, objects), str(inflater), str(library))
    print(write_wheel(linux_wheel, module, args.dist))


if __name__ == "__main__":
    main()
