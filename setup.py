"""Build of the compiled module against the stable ABI of CPython 3.6."""

import glob
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

LIMITED_API = "0x03060000"

sources = sorted(glob.glob("src/get_data/*/**/*.cpp", recursive=True))

if sys.platform == "win32":
    compile_args = ["/std:c++17", "/EHsc", "/W3", "/utf-8"]
else:
    compile_args = ["-std=c++17", "-Wall", "-Wextra", "-fvisibility=hidden"]
    compile_args += os.environ.get("GET_DATA_CFLAGS", "").split()

link_args = os.environ.get("GET_DATA_LDFLAGS", "").split()

# The inflater of compressed replies: ISA-L's igzip (third_party/isa-l), its
# C sources compiled as C, its x86-64 assembly by nasm, linked into the
# module as one static archive, so that only what the inflater reaches comes
# in. On Linux that archive's symbols stay inside the module.
INFLATER = "third_party/isa-l"
INFLATER_INCLUDE = [INFLATER + "/include", INFLATER + "/igzip", INFLATER + "/crc"]
INFLATER_MACROS = [("NDEBUG", None), ("AS_FEATURE_LEVEL", "10"), ("HAVE_AS_KNOWS_AVX512", None)]
if sys.platform == "win32":
    inflater_args = ["/O2"]
else:
    inflater_args = ["-O2", "-w", "-fvisibility=hidden"] + os.environ.get("GET_DATA_CFLAGS", "").split()
    link_args = ["-Wl,--exclude-libs,ALL"] + link_args


def inflater_sources():
    with open(os.path.join(INFLATER, "sources.txt")) as listing:
        return [INFLATER + "/" + line.strip() for line in listing if line.strip() and not line.startswith("#")]

# The type stubs travel with the extension. Editors and pyright read the stub
# file beside the module; mypy reads stubs of a top-level module installed in
# site-packages only from a stub package, so the same file goes there too.
STUB = "get_data.pyi"
STUB_TARGETS = ["get_data.pyi", os.path.join("get_data-stubs", "__init__.pyi")]


def usable_cpus():
    """The CPUs this process may run on (fewer than the machine's when pinned)."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


class build_ext_with_stubs(build_ext):
    def inflater_archive(self):
        """ISA-L's objects in one static archive in the build folder."""
        sources = inflater_sources()
        objects = self.compiler.compile([s for s in sources if s.endswith(".c")], output_dir=self.build_temp,
                                        macros=INFLATER_MACROS, include_dirs=INFLATER_INCLUDE,
                                        extra_postargs=inflater_args)
        nasm = shutil.which("nasm")
        if nasm is None:
            sys.exit("nasm is missing: it assembles ISA-L's inflater (Debian: nasm; `make` installs it)")
        form = "win64" if sys.platform == "win32" else "elf64"
        flags = ["-f", form] + ["-D%s" % (name if value is None else "%s=%s" % (name, value))
                                for name, value in INFLATER_MACROS]
        flags += ["-I" + folder + "/" for folder in INFLATER_INCLUDE]

        def assemble(source):
            target = os.path.join(self.build_temp, os.path.splitext(source)[0] + self.compiler.obj_extension)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            subprocess.check_call([nasm] + flags + ["-o", target, source])
            return target

        with ThreadPoolExecutor(max_workers=usable_cpus()) as pool:
            objects += pool.map(assemble, [s for s in sources if s.endswith(".asm")])
        self.compiler.create_static_lib(objects, "isal_inflater", output_dir=self.build_temp)
        return self.compiler.library_filename("isal_inflater", output_dir=self.build_temp)

    def build_extension(self, ext):
        # One compiler process per source file at a time on each usable CPU:
        # the objects are independent, and setuptools would compile them one
        # after another. Only for the Unix compiler, whose compile() has no
        # set-up of its own to race over.
        if self.compiler.compiler_type != "unix" or len(ext.sources) < 2:
            ext.extra_objects = [self.inflater_archive()]
            return super().build_extension(ext)
        compile_all = self.compiler.compile

        def compile_each(sources, *args, **kwargs):
            with ThreadPoolExecutor(max_workers=usable_cpus()) as pool:
                done = pool.map(lambda source: compile_all([source], *args, **kwargs), sources)
                return [obj for objects in done for obj in objects]

        self.compiler.compile = compile_each
        try:
            ext.extra_objects = [self.inflater_archive()]
            return super().build_extension(ext)
        finally:
            del self.compiler.compile

    def run(self):
        super().run()
        if not self.inplace:
            for target in STUB_TARGETS:
                path = os.path.join(self.build_lib, target)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                shutil.copyfile(STUB, path)

    def get_outputs(self):
        outputs = super().get_outputs()
        if not self.inplace:
            outputs += [os.path.join(self.build_lib, target) for target in STUB_TARGETS]
        return outputs


setup(
    ext_modules=[
        Extension(
            "get_data",
            sources=sources,
            include_dirs=["src/get_data", INFLATER + "/include"],
            define_macros=[("Py_LIMITED_API", LIMITED_API)],
            py_limited_api=True,
            language="c++",
            extra_compile_args=compile_args,
            extra_link_args=link_args,
        )
    ],
    cmdclass={"build_ext": build_ext_with_stubs},
    options={"bdist_wheel": {"py_limited_api": "cp36"}},
)
