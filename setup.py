"""Build of the compiled module against the stable ABI of CPython 3.6.

The sources come from tools/sources.py, the one list of them (C++ and C).
`python setup.py compile_db` writes the commands this build would run, as a
compilation database (build/compile_commands.json), without compiling.
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from setuptools import Command, Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
LIMITED_API = "0x03060000"


def _source_list():
    found = importlib.util.spec_from_file_location("get_data_sources", os.path.join(HERE, "tools", "sources.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


SOURCES = _source_list()

# The options of each language, then those of every compiled file.
if sys.platform == "win32":
    LANGUAGE_ARGS = {"c++": ["/std:c++17", "/EHsc"], "c": []}
    COMMON_ARGS = ["/W3", "/utf-8"]
else:
    LANGUAGE_ARGS = {"c++": ["-std=c++17"], "c": []}
    COMMON_ARGS = ["-Wall", "-Wextra", "-fvisibility=hidden"] + os.environ.get("GET_DATA_CFLAGS", "").split()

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
    return SOURCES.vendored_sources(INFLATER)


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
        # Each source is compiled with the options of its language. With the
        # Unix compiler, one compiler process per source file at a time on
        # each usable CPU: the objects are independent, and setuptools would
        # compile them one after another (the Unix compiler's compile() has
        # no set-up of its own to race over).
        compile_all = self.compiler.compile
        parallel = self.compiler.compiler_type == "unix"

        def compile_each(sources, *args, **kwargs):
            extra = kwargs.pop("extra_postargs", None) or []

            def one(source):
                language = SOURCES.language_of(source.replace(os.sep, "/"))
                return compile_all([source], *args, extra_postargs=LANGUAGE_ARGS[language] + extra, **kwargs)

            if not parallel:
                return [obj for source in sources for obj in one(source)]
            with ThreadPoolExecutor(max_workers=usable_cpus()) as pool:
                return [obj for objects in pool.map(one, sources) for obj in objects]

        self.compiler.compile = compile_each
        try:
            archive = self.inflater_archive()
            ext.extra_objects = [archive] if archive else []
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

    def get_source_files(self):
        # What the source distribution carries beside setup.py and setup.cfg.
        return SOURCES.distributed() + [STUB]


class compile_db(Command):
    description = "write the compile commands of the build as a compilation database, without compiling"
    user_options = [("output=", "o", "the file to write (build/compile_commands.json)")]

    def initialize_options(self):
        self.output = None

    def finalize_options(self):
        self.output = self.output or os.path.join("build", "compile_commands.json")

    def run(self):
        build = self.reinitialize_command("build_ext")
        build.force = True
        build.build_temp = os.path.join("build", "compile-db")
        build.build_lib = build.build_temp
        build.ensure_finalized()
        commands = []
        original_build_extension = build.build_extension

        def recording(ext):
            # The compiler's commands are written down rather than run, and
            # nothing is linked.
            build.compiler.spawn = lambda command: commands.append(list(command))
            build.compiler.link_shared_object = lambda *args, **kwargs: None
            # The inflater's archive, built apart with its own options, is
            # not among the commands.
            build.inflater_archive = lambda: None
            return original_build_extension(ext)

        build.build_extension = recording
        build.run()
        entries = []
        for command in commands:
            (source,) = [word for word in command if word.replace(os.sep, "/") in SOURCES.compiled()]
            entries.append({"directory": HERE, "file": source, "arguments": command})
        os.makedirs(os.path.dirname(self.output) or ".", exist_ok=True)
        with open(self.output, "w") as out:
            json.dump(entries, out, indent=1)
        print("%s: %d compile commands" % (self.output, len(entries)))


setup(
    ext_modules=[
        Extension(
            "get_data",
            sources=SOURCES.compiled(),
            include_dirs=SOURCES.include_dirs() + [INFLATER + "/include"],
            define_macros=[("Py_LIMITED_API", LIMITED_API)],
            py_limited_api=True,
            language="c++",
            extra_compile_args=COMMON_ARGS,
            extra_link_args=link_args,
        )
    ],
    cmdclass={"build_ext": build_ext_with_stubs, "compile_db": compile_db},
    options={"bdist_wheel": {"py_limited_api": "cp36"}},
)
