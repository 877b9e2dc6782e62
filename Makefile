PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.installed

# Compiled bytecode and pytest's rewritten test files are kept in
# __pycache__ (ignored by git), whatever the environment says: otherwise
# every pytest-xdist worker, and every interpreter a test starts, compiles
# them all anew.
unexport PYTHONDONTWRITEBYTECODE

.PHONY: help test build demo bench bench-docs clean lint format typecheck standins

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

# nasm assembles the inflater's x86-64 code (third_party/isa-l), for Linux
# and for the Windows build; it comes from apt when missing.
NASM = @command -v nasm >/dev/null || (apt-get update -qq && apt-get install -y -qq nasm)

$(STAMP): $(PY) Makefile pyproject.toml setup.cfg setup.py $(wildcard src/*.py src/get_data/*/*.cpp src/get_data/*/*.h src/get_data/*/*/*.cpp src/get_data/*/*/*.h) $(wildcard third_party/*/*/*)
	$(NASM)
	rm -rf $(WHEEL_DIR)
	$(PY) -m pip wheel --quiet --no-deps --wheel-dir $(WHEEL_DIR) .
	$(PY) -m pip install --quiet "$$(ls $(WHEEL_DIR)/get_data-*.whl)[test]"
	$(PY) -m pip install --quiet --no-deps --force-reinstall $(WHEEL_DIR)/get_data-*.whl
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

build: $(PY) ## the wheel, into dist/
	$(NASM)
	$(PY) -m pip wheel --no-deps --wheel-dir dist .

clean: ## remove build/, dist/ and .venv
	rm -rf build dist *.egg-info $(VENV)

# Static checks. The tools come from the `lint` extra of setup.cfg,
# installed without building the module.
LINT_STAMP := $(VENV)/.lint-tools
CXX_FILES = $(wildcard src/get_data/*/*.cpp src/get_data/*/*.h src/get_data/*/*/*.cpp src/get_data/*/*/*.h)
CXX_SOURCES = $(wildcard src/get_data/*/*.cpp src/get_data/*/*/*.cpp)
PY_FILES = $(wildcard setup.py get_data.pyi src/get_data_check.py tests standins bench examples windows bundle fuzz demo)
TIDY_FLAGS = -x c++ -std=c++17 -DPy_LIMITED_API=0x03060000 -Isrc/get_data -isystem third_party/isa-l/include \
	-I$$($(PY) -c "import sysconfig; print(sysconfig.get_paths()['include'])")

$(LINT_STAMP): $(PY) setup.cfg
	$(PY) -c 'import configparser, sys; c = configparser.ConfigParser(); c.read("setup.cfg"); print(c["options.extras_require"][sys.argv[1]].strip())' lint > $(VENV)/lint-requirements.txt
	$(PY) -m pip install --quiet -r $(VENV)/lint-requirements.txt
	touch $@

# Runs every check and fails at the end if any of them failed.
lint: $(LINT_STAMP) ## clang-format, clang-tidy and ruff; fails if any of them fails
	@status=0; \
	echo "clang-format"; $(VENV)/bin/clang-format --dry-run -Werror $(CXX_FILES) || status=1; \
	echo "clang-tidy"; $(VENV)/bin/clang-tidy --quiet $(CXX_SOURCES) -- $(TIDY_FLAGS) || status=1; \
	echo "ruff"; $(VENV)/bin/ruff check $(PY_FILES) || status=1; \
	exit $$status

# Applies the layout of .clang-format and ruff's safe fixes; what is left
# is for a person (see `make lint`).
format: $(LINT_STAMP) ## apply clang-format's layout and ruff's safe fixes
	$(VENV)/bin/clang-format -i $(CXX_FILES)
	$(VENV)/bin/ruff check --fix --exit-zero $(PY_FILES)

# The stubs against the module that `make test` installs (stubtest, run
# beside the example settings), then the example scripts against the stubs.
typecheck: $(STAMP) ## stubtest of get_data.pyi against the module, mypy on tests/typing and examples
	cd examples && MYPYPATH=$(CURDIR) $(CURDIR)/$(PY) -m mypy.stubtest get_data
	$(PY) -m mypy --strict --warn-unused-ignores tests/typing
	$(PY) -m mypy examples

# The differential fuzzer of the cleaned-data reply reader, for FUZZ_SECONDS
# (atheris, from PyPI). The module is built with clang's coverage
# instrumentation into build/fuzz/lib, so that the reader's own branches
# guide it; libFuzzer, from clang's runtime, is preloaded for atheris and
# the module to share. What it finds is kept in build/fuzz/artifacts.
.PHONY: fuzz
FUZZ_SECONDS ?= 600
FUZZ_DIR := build/fuzz
fuzz: $(STAMP) ## the differential fuzzer of the reply reader for FUZZ_SECONDS (default 600)
	@command -v clang++ >/dev/null || (apt-get update -qq && apt-get install -y -qq clang)
	$(PY) -c "import atheris" 2>/dev/null || $(PY) -m pip install --quiet atheris
	mkdir -p $(FUZZ_DIR)
	clang++ -shared -fPIC -o $(FUZZ_DIR)/libfuzzer.so -Wl,--whole-archive \
	  "$$(clang++ -print-file-name=libclang_rt.fuzzer_no_main-x86_64.a)" -Wl,--no-whole-archive -lpthread
	CC=clang CXX=clang++ LDSHARED="clang++ -shared" GET_DATA_CFLAGS=-fsanitize=fuzzer-no-link \
	  $(PY) setup.py -q build_ext --build-lib $(FUZZ_DIR)/lib --build-temp $(FUZZ_DIR)/tmp
	LD_PRELOAD=$(CURDIR)/$(FUZZ_DIR)/libfuzzer.so GET_DATA_FUZZ_LIB=$(FUZZ_DIR)/lib \
	  $(PY) fuzz/reply_fuzzer.py $(FUZZ_SECONDS)

# The whole suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (tests/asan/run.py says what fails it). The
# runtimes come with gcc; a machine without them gets them from apt.
.PHONY: check-asan
check-asan: $(STAMP) ## the suite against a build with AddressSanitizer and UBSan, leaks checked
	@test -f "$$(gcc -print-file-name=libasan.so)" -a -f "$$(gcc -print-file-name=libubsan.so)" || \
	  (apt-get update -qq && apt-get install -y -qq g++ binutils)
	$(WITH_WHEEL) $(PY) tests/asan/run.py $(ARGS)

# The behaviour tests against the installed wheel under every CPython from
# 3.6 to the newest of pyenv's (tests/matrix/run.py says which run where).
.PHONY: test-matrix
test-matrix: $(STAMP) ## the behaviour tests on the installed wheel under every CPython from 3.6 on
	$(WITH_WHEEL) $(PY) tests/matrix/run.py $(ARGS)

# The wheel for 64-bit Windows, cross-compiled with MinGW-w64 against the 3.6
# headers (windows/build.py says how), after the clang check of the sources
# for that target. The compilers come from apt when missing.
VERSION := $(shell sed -n 's/^version = //p' setup.cfg)
WINDOWS_TOOLS := x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-dlltool clang++
.PHONY: build-windows test-windows
build-windows: build ## the wheel for 64-bit Windows, cross-compiled with MinGW-w64
	@for tool in $(WINDOWS_TOOLS); do command -v $$tool >/dev/null || missing=1; done; \
	  test -z "$$missing" || (apt-get update -qq && \
	  apt-get install -y -qq g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 clang)
	$(PY) windows/build.py

# The checks of that wheel (tests/test_windows_build.py) on the file in dist/.
test-windows: build-windows $(STAMP) ## make build-windows, then tests/test_windows_build.py on that wheel
	GET_DATA_WIN_WHEEL=dist/get_data-$(VERSION)-cp36-abi3-win_amd64.whl \
	GET_DATA_WHEEL=$$(ls dist/get_data-$(VERSION)-cp36-abi3-linux_*.whl) \
	  $(PY) -m pytest -q tests/test_windows_build.py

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
	$(PY) bundle/build.py --wheel dist/get_data-$(VERSION)-cp36-abi3-win_amd64.whl --platform win_amd64 --python 3.6
	$(PY) bundle/build.py --wheel $$(ls dist/get_data-$(VERSION)-cp36-abi3-linux_*.whl) --platform host \
	  --python 3.6 --python newest

# The tests of the bundles (tests/test_bundle.py) on the files in dist/.
test-bundle: bundle $(STAMP) ## make bundle, then tests/test_bundle.py on those bundles
	GET_DATA_BUNDLES=$(CURDIR)/dist $(PY) -m pytest -q tests/test_bundle.py
