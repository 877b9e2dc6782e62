"""Build of the compiled module against the stable ABI of CPython 3.6."""

import glob
import os
import sys

from setuptools import Extension, setup

LIMITED_API = "0x03060000"

sources = sorted(glob.glob("src/get_data/*/*.cpp"))

if sys.platform == "win32":
    compile_args = ["/std:c++17", "/EHsc", "/W3", "/utf-8"]
else:
    compile_args = ["-std=c++17", "-Wall", "-Wextra", "-fvisibility=hidden"]
    compile_args += os.environ.get("GET_DATA_CFLAGS", "").split()

link_args = os.environ.get("GET_DATA_LDFLAGS", "").split()

setup(
    ext_modules=[
        Extension(
            "get_data",
            sources=sources,
            include_dirs=["src/get_data"],
            define_macros=[("Py_LIMITED_API", LIMITED_API)],
            py_limited_api=True,
            language="c++",
            extra_compile_args=compile_args,
            extra_link_args=link_args,
        )
    ],
    options={"bdist_wheel": {"py_limited_api": "cp36"}},
)
