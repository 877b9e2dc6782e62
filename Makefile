PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.installed

.PHONY: test build demo bench clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

$(STAMP): $(PY) pyproject.toml setup.py $(wildcard src/get_data/*/*.cpp src/get_data/*/*.h)
	$(PY) -m pip install --quiet ".[test]"
	touch $@

test: $(STAMP)
	$(PY) -m pytest -q tests

# The main job against stand-in servers; matplotlib (the demo extra) draws the plot.
demo: $(STAMP)
	$(PY) -c "import matplotlib" 2>/dev/null || $(PY) -m pip install --quiet ".[demo]"
	$(PY) demo/run.py

build: $(PY)
	$(PY) -m pip wheel --no-deps --wheel-dir dist .

clean:
	rm -rf build dist *.egg-info $(VENV)
