PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.installed

# Compiled bytecode and pytest's rewritten test files are kept in
# __pycache__ (ignored by git), whatever the environment says: otherwise
# every pytest-xdist worker, and every interpreter a test starts, compiles
# them all anew.
unexport PYTHONDONTWRITEBYTECODE

.PHONY: help test build demo bench bench-docs clean lint format typecheck standins compile-db

# `make help` lists every target with the text after its "##".
help: ## this list of targets
	@awk -F ':' '/^[a-z][a-z0-9_-]*:([^=]|$$)/ { text = $$0; \
	  if (!sub(/.*## /, "", text)) text = "(no \"##\" description in the Makefile)"; \
	  printf "  %-15s %s\n", $$1, text }' $(firstword $(MAKEFILE_LIST))
	@echo "  variables: ARGS (more pytest arguments for test, check-asan and test-matrix; the options of standins), JOBS (workers of make test), FUZZ_SECONDS"

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

# The wheel installed into .venv is built once, into build/wheel; the tests
# of the wheel itself (its packaging, the Windows build's comparison with
# it, the interpreter matrix) take that one through GET_DATA_WHEEL rather
# than building their own. The second install puts this build in place
# even when the version installed before has the same number.
WHEEL_DIR := build/wheel
WITH_WHEEL = GET_DATA_WHEEL=$$(ls $(CURDIR)/$(WHEEL_DIR)/get_data-*.whl)

# The sources and headers, C++ and C, from the one list of them
# (tools/sources.py, which setup.py reads too), with the vendored inflater,
# whose x86-64 code nasm assembles (system-packages-build).
SOURCE_FILES := $(shell $(PYTHON) tools/sources.py distributed)

$(STAMP): $(PY) Makefile pyproject.toml setup.cfg setup.py $(wildcard src/*.py) $(SOURCE_FILES) | system-packages-build
	rm -rf $(WHEEL_DIR)
	$(PY) -m pip wheel --quiet --no-deps --wheel-dir $(WHEEL_DIR) .
	$(PY) -m pip install --quiet "$$(ls $(WHEEL_DIR)/get_data-*.whl)[test]"
	$(PY) -m pip install --quiet --no-deps --force-reinstall $(WHEEL_DIR)/get_data-*.whl
	touch $@

# The tools of one extra of setup.cfg (lint, matrix), installed into .venv
# without building the module.
$(VENV)/.extra-%: $(PY) setup.cfg
	$(PY) -c 'import configparser, sys; c = configparser.ConfigParser(); c.read("setup.cfg"); print(c["options.extras_require"][sys.argv[1]].strip())' $* > $(VENV)/$*-requirements.txt
	$(PY) -m pip install --quiet -r $(VENV)/$*-requirements.txt
	touch $@

# One pytest-xdist worker per CPU this process may use (nproc honours
# taskset and container limits).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

test: $(STAMP) ## install into .venv and run the suite in parallel, e.g. make test ARGS="-k history"
	$(WITH_WHEEL) $(PY) -m pytest -q -rfEs -n $(JOBS) $(ARGS)

# The main job against stand-in servers; matplotlib (the demo extra) draws the plot.
demo: $(STAMP) ## the example scripts against the stand-in servers, plot in demo-out/
	$(PY) -c "import matplotlib" 2>/dev/null || $(PY) -m pip install --quiet ".[demo]"
	@# On Ctrl-C demo/run.py (which sets its own SIGINT handler) stops the
	@# servers and says so in one line; its status 130 is not reported again
	@# as make's "Error 130", while make itself still ends interrupted.
	@echo "$(PY) demo/run.py"; trap '' INT; $(PY) demo/run.py; status=$$?; test $$status -eq 130 || exit $$status

# The benchmarks: the report is printed and written to build/bench/; the
# docs are left alone. bench-docs writes the last report into
# docs/performance.md and the README's performance section.
bench: $(STAMP) ## the benchmarks; the report is printed and kept in build/bench/
	$(PY) bench/run.py

bench-docs: $(PY) ## docs/performance.md and the README's figures from the last bench report
	$(PY) bench/run.py --docs

build: $(PY) system-packages-build ## the wheel, into dist/
	$(PY) -m pip wheel --no-deps --wheel-dir dist .

clean: ## remove build/, dist/ and .venv
	rm -rf build dist *.egg-info $(VENV)

# Static checks. The tools come from the `lint` extra of setup.cfg,
# installed without building the module. The files are the project's own
# sources and headers of tools/sources.py (those under src/); clang-tidy
# reads each source's compile command from the compilation database that
# setup.py writes (build/compile_commands.json), so it is given the flags
# the build uses.
LINT_STAMP := $(VENV)/.extra-lint
FORMAT_FILES = $(shell $(PYTHON) tools/sources.py format)
LINT_SOURCES = $(shell $(PYTHON) tools/sources.py lint)
PY_FILES = $(wildcard setup.py noxfile.py get_data.pyi src/get_data_check.py tests tools standins bench examples windows bundle fuzz demo)
COMPILE_DB := build/compile_commands.json


compile-db: $(COMPILE_DB) ## build/compile_commands.json, the build's compile commands (for clang-tidy and editors)
$(COMPILE_DB): $(PY) setup.py $(SOURCE_FILES)
	$(PY) -c "import setuptools" 2>/dev/null || $(PY) -m pip install --quiet setuptools
	$(PY) setup.py -q compile_db --output $@

# Runs every check and fails at the end if any of them failed.
lint: $(LINT_STAMP) $(COMPILE_DB) ## clang-format, clang-tidy and ruff; fails if any of them fails
	@status=0; \
	echo "clang-format"; $(VENV)/bin/clang-format --dry-run -Werror $(FORMAT_FILES) || status=1; \
	echo "clang-tidy"; $(VENV)/bin/clang-tidy --quiet -p $(dir $(COMPILE_DB)) $(LINT_SOURCES) || status=1; \
	echo "ruff"; $(VENV)/bin/ruff check $(PY_FILES) || status=1; \
	exit $$status

# Applies the layout of .clang-format and ruff's safe fixes; what is left
# is for a person (see `make lint`).
format: $(LINT_STAMP) ## apply clang-format's layout and ruff's safe fixes
	$(VENV)/bin/clang-format -i $(FORMAT_FILES)
	$(VENV)/bin/ruff check --fix --exit-zero $(PY_FILES)

# The stubs against the module that `make test` installs (stubtest, run
# beside the example settings), then the example scripts against the stubs.
typecheck: $(STAMP) ## stubtest of get_data.pyi against the module, mypy on tests/typing and examples
	cd examples && MYPYPATH=$(CURDIR) $(CURDIR)/$(PY) -m mypy.stubtest get_data
	$(PY) -m mypy --strict --warn-unused-ignores tests/typing
	$(PY) -m mypy examples

# System packages (Debian's): what a target needs beyond python3, named
# here only. Each such target first runs system-packages-<target>, which
# installs with apt-get those of its list that are missing and says so;
# `make system-packages` installs every list. A new target that needs some
# adds its list here and system-packages-<target> to its prerequisites.
SYSTEM_PACKAGES_check-asan := g++ binutils
SYSTEM_PACKAGES_fuzz := clang
SYSTEM_PACKAGES_build := nasm
SYSTEM_PACKAGES_build-windows := g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 clang nasm
SYSTEM_PACKAGES := $(patsubst SYSTEM_PACKAGES_%,%,$(filter SYSTEM_PACKAGES_%,$(.VARIABLES)))

.PHONY: system-packages
system-packages: $(addprefix system-packages-,$(SYSTEM_PACKAGES)) ## install with apt-get the system packages of every target (listed in the Makefile)
system-packages-%:
	sh tools/system_packages.sh $* $(SYSTEM_PACKAGES_$*)

# The differential fuzzer of the cleaned-data reply reader, for FUZZ_SECONDS
# (atheris, from PyPI). The module is built with clang's coverage
# instrumentation into build/fuzz/lib, so that the reader's own branches
# guide it; libFuzzer, from clang's runtime, is preloaded for atheris and
# the module to share. That build reads nearly every run of samples in two
# halves, one on a side thread, whatever the CPUs, so that the halves meet
# the fuzzer's small bodies. What it finds is kept in build/fuzz/artifacts.
.PHONY: fuzz
FUZZ_SECONDS ?= 600
FUZZ_DIR := build/fuzz
FUZZ_STAMP := $(VENV)/.extra-fuzz
$(FUZZ_STAMP): $(PY)
	$(PY) -c "import atheris" 2>/dev/null || $(PY) -m pip install --quiet atheris
	touch $@

fuzz: $(STAMP) $(FUZZ_STAMP) system-packages-fuzz ## the differential fuzzer of the reply reader for FUZZ_SECONDS (default 600)
	mkdir -p $(FUZZ_DIR)
	clang++ -shared -fPIC -o $(FUZZ_DIR)/libfuzzer.so -Wl,--whole-archive \
	  "$$(clang++ -print-file-name=libclang_rt.fuzzer_no_main-x86_64.a)" -Wl,--no-whole-archive -lpthread
	CC=clang CXX=clang++ LDSHARED="clang++ -shared" GET_DATA_CFLAGS="-fsanitize=fuzzer-no-link -DREADER_HALVES_ALWAYS" \
	  $(PY) setup.py -q build_ext --build-lib $(FUZZ_DIR)/lib --build-temp $(FUZZ_DIR)/tmp
	LD_PRELOAD=$(CURDIR)/$(FUZZ_DIR)/libfuzzer.so GET_DATA_FUZZ_LIB=$(FUZZ_DIR)/lib \
	  $(PY) fuzz/reply_fuzzer.py $(FUZZ_SECONDS)

# The whole suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (tools/asan/run.py says what fails it). The
# runtimes come with gcc (g++), readelf with binutils.
# build-asan builds it alone, and check-asan-built runs the suite against
# that build, as long as no source is newer than it (.ci/run builds it
# beside the fuzzer).
.PHONY: check-asan build-asan check-asan-built
check-asan: $(STAMP) system-packages-check-asan ## the suite against a build with AddressSanitizer and UBSan, leaks checked
	$(WITH_WHEEL) $(PY) tools/asan/run.py $(ARGS)

build-asan: $(STAMP) system-packages-check-asan ## the build of check-asan alone, into build/asan/lib
	$(PY) tools/asan/run.py --build-only

check-asan-built: $(STAMP) system-packages-check-asan ## check-asan against the build of make build-asan, unless a source is newer
	$(WITH_WHEEL) $(PY) tools/asan/run.py --built $(ARGS)

# The interpreter matrix: the nox sessions of noxfile.py (which says which
# tests run where), several at once (tools/matrix/run.py), on the wheel
# installed into .venv. nox comes from the `matrix` extra of setup.cfg.
.PHONY: test-matrix
test-matrix: $(STAMP) $(VENV)/.extra-matrix ## the behaviour tests on the installed wheel under every CPython from 3.6 on, as nox sessions
	$(WITH_WHEEL) $(PY) tools/matrix/run.py $(ARGS)

# The wheel for 64-bit Windows, cross-compiled with MinGW-w64 against the 3.6
# headers (windows/build.py says how), after the clang check of the sources
# for that target. Its metadata and stubs are those of the wheel built once
# into build/wheel (the one installed into .venv).
VERSION := $(shell sed -n 's/^version = //p' setup.cfg)
WIN_WHEEL := dist/get_data-$(VERSION)-cp36-abi3-win_amd64.whl
.PHONY: build-windows test-windows
build-windows: $(STAMP) system-packages-build-windows ## the wheel for 64-bit Windows, cross-compiled with MinGW-w64, into dist/
	$(PY) windows/build.py --linux-wheel $$(ls $(WHEEL_DIR)/get_data-*.whl)

# The checks of that wheel (tests/delivery/test_windows_build.py) on the file in dist/.
test-windows: build-windows ## make build-windows, then tests/delivery/test_windows_build.py on that wheel
	GET_DATA_WIN_WHEEL=$(WIN_WHEEL) $(WITH_WHEEL) \
	  $(PY) -m pytest -q tests/delivery/test_windows_build.py

# The stand-in servers by hand: prints their addresses and a config module
# for them, and serves until Ctrl-C (standins/__main__.py); ARGS are its
# options, e.g. ARGS="--host 127.0.0.9 --port 9100 --data build/standins".
# It leaves .venv with get_data and what it needs, which runs a script of
# one's own against them (docs/development.md).
standins: $(STAMP) ## start the seeded stand-in servers, print their addresses and a config module
	$(PY) -m standins $(ARGS)

# The offline bundles for a plant PC (bundle/build.py says what they hold):
# dist/get_data-$(VERSION)-bundle-win_amd64.zip for CPython 3.6 on 64-bit
# Windows, from the cross-built wheel, and the same for this machine (its
# wheels for CPython 3.6 and pyenv's newest), which proves the recipe here.
# The dependency wheels come from PyPI at the pins of bundle/constraints.txt.
.PHONY: bundle test-bundle
bundle: build-windows ## the offline bundles (zip) for 64-bit Windows and for this machine, into dist/
	$(PY) bundle/build.py --wheel $(WIN_WHEEL) --platform win_amd64 --python 3.6
	$(PY) bundle/build.py --wheel $$(ls $(WHEEL_DIR)/get_data-$(VERSION)-cp36-abi3-linux_*.whl) --platform host \
	  --python 3.6 --python newest

# The suite, as `make test` runs it, with the Windows wheel and the offline
# bundles that `make bundle` left in dist/ in place of those the tests of
# them would build: their tests run once, on the files delivered (.ci/run).
.PHONY: test-built
test-built: $(STAMP) ## make test on the Windows wheel and the bundles of an earlier make bundle, in dist/
	@test -f $(WIN_WHEEL) && ls dist/get_data-$(VERSION)-bundle-*.zip >/dev/null || \
	  { echo "make test-built tests what make bundle left in dist/: run make bundle first"; exit 1; }
	GET_DATA_WIN_WHEEL=$(CURDIR)/$(WIN_WHEEL) GET_DATA_BUNDLES=$(CURDIR)/dist $(WITH_WHEEL) \
	  $(PY) -m pytest -q -rfEs -n $(JOBS) $(ARGS)

# The tests of the bundles (tests/delivery/test_bundle.py) on the files in dist/.
test-bundle: bundle $(STAMP) ## make bundle, then tests/delivery/test_bundle.py on those bundles
	GET_DATA_BUNDLES=$(CURDIR)/dist $(PY) -m pytest -q tests/delivery/test_bundle.py
