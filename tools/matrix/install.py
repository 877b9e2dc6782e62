"""The build and the install of the module as docs/install.md writes them,
on one CPython, with the commands of that page word for word
(tests/support/install_doc.py finds them), each run by the `pip` or
`python` of a fresh virtual environment:

* the build: a virtual environment, on 3.6 brought to the page's pip; in a
  clean checkout (the files git has, and the new ones it does not ignore)
  the page's build command must give one wheel, named for this platform,
  whose name, version and requirements are those of setup.cfg; then the
  check of the Windows dependencies for this version must resolve;
* the source distribution: made once, on the newest version, with the
  page's build tool and sdist command; each version builds a wheel from it
  with the page's command, in a folder that holds the source distribution
  alone, and that wheel must be like the first;
* the install: another virtual environment, on 3.6 brought to the page's
  pip, where the page's `pip install` of the wheel built from the checkout,
  run in the folder that holds it, must take every dependency from a
  binary wheel; then a script there imports the module beside a `config`
  that points at the stand-ins and makes a call through pymssql, requests
  and numpy, and prints what the same script prints under the interpreter
  that runs the matrix.

The log of every command is build/matrix/install-<version>/install.log.
pip's cache is the user's, shared by the versions and kept between runs.
"""

import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

from standins.plant import PASSWORD_VARIABLE
from tests.support.install_doc import Commands, built_from_source, declared, metadata_faults
from tests.support.wheels import NOT_SOURCES

ROOT = Path(__file__).resolve().parents[2]
OLDEST = (3, 6)

# One call that reads a model's record through pymssql, its cleaned samples
# through requests, and gives numpy arrays.
CALL = """
import json
import get_data
data, load = get_data.get_clean_data_from_vumo_condition(1922, points_description=["机组负荷"])
print(json.dumps({"module": get_data.__file__, "data": [type(data).__name__, str(data.dtype), data.shape,
                  data[:3].tolist()], "selected": [load.shape, load[:3].tolist()]}))
"""


class Failed(Exception):
    pass


class Log:
    def __init__(self, path):
        self.path = path

    def run(self, command, cwd, env=None, words=None):
        """Runs a command (a line of text, split as a shell would, or the
        list `words`); its output goes to the log and is returned. Fails
        unless it succeeds."""
        words = words or shlex.split(command)
        started = time.monotonic()
        result = subprocess.run(words, cwd=str(cwd), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True)
        with open(str(self.path), "a") as out:
            seconds = time.monotonic() - started
            out.write("$ (in %s) %s\n%s(%.1f s)\n\n" % (cwd, " ".join(words), result.stdout, seconds))
        if result.returncode != 0:
            last = result.stdout.strip().splitlines()[-1:] or [""]
            raise Failed("`%s` failed in %s: %s (see %s)" % (" ".join(words), cwd, last[0], self.path))
        return result.stdout


def fresh_venv(python, place, version, commands, log):
    """A new virtual environment; the environment variables that run its
    `pip` and `python` first, as its activation would."""
    shutil.rmtree(str(place), ignore_errors=True)
    log.run(None, ROOT, words=[str(python), "-m", "venv", str(place)])
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env["PATH"] = os.pathsep.join([str(place / "bin"), os.environ.get("PATH", "")])
    env["VIRTUAL_ENV"] = str(place)
    if version == OLDEST:
        log.run(commands.one("pip for 3.6"), place, env)
    return env


def clean_checkout(target):
    """The work tree as a fresh clone of it would be: what git tracks, and
    the new files it does not ignore (all of it, without git)."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=str(ROOT),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if listed.returncode != 0:
        shutil.copytree(str(ROOT), str(target), ignore=NOT_SOURCES)
        return
    for name in filter(None, listed.stdout.decode().split("\0")):
        source = ROOT / name
        if source.is_file():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(str(source), str(target / name))


def option(command, name):
    words = shlex.split(command)
    return words[words.index(name) + 1]


def one_wheel(folder, what):
    """The wheel a build left in `folder`, checked against setup.cfg."""
    _, version, _ = declared()
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    expected = "get_data-%s-cp36-abi3-%s.whl" % (version, platform)
    wheels = sorted(path.name for path in folder.glob("*.whl"))
    if wheels != [expected]:
        raise Failed("%s gave %s in %s, not %s" % (what, wheels or "no wheel", folder, expected))
    faults = metadata_faults(folder / expected)
    if faults:
        raise Failed("%s: the metadata of %s says %s" % (what, expected, "; ".join(faults)))
    return folder / expected


def make_sdist(env, checkout, commands, log):
    log.run(commands.one("build tool"), checkout, env)
    log.run(commands.one("sdist"), checkout, env)
    named = commands.one("build from sdist").split()[-1]
    made = sorted(path.name for path in (checkout / "dist").glob("*.tar.gz"))
    if made != [Path(named).name]:
        raise Failed("`%s` made %s; install.md builds the wheel from %s" % (commands.one("sdist"), made, named))
    return checkout / "dist" / made[0]


def build_from_sdist(env, sdist, place, commands, log):
    command = commands.one("build from sdist")
    shutil.rmtree(str(place), ignore_errors=True)
    named = place / command.split()[-1]
    named.parent.mkdir(parents=True)
    shutil.copy2(str(sdist), str(named))
    log.run(command, place, env)
    return one_wheel(place / option(command, "--wheel-dir"), "the build from the source distribution")


def installed_versions(pip_output):
    line = [text for text in pip_output.splitlines() if text.startswith("Successfully installed ")][-1]
    return dict(item.rsplit("-", 1) for item in line.split()[2:])


def call_against_standins(env, venv, plant_config, password, place, log):
    """The output of CALL in the fresh environment, compared with the
    interpreter's running the matrix."""
    place.mkdir(parents=True, exist_ok=True)
    (place / "config.py").write_text(plant_config, encoding="utf-8")
    shutil.copy2(str(ROOT / "examples" / "exceptions.py"), str(place / "exceptions.py"))
    (place / "call.py").write_text(CALL, encoding="utf-8")
    env = dict(env, **{PASSWORD_VARIABLE: password})
    outputs = []
    for python in ("python", sys.executable):
        here = dict(env) if python == "python" else {k: v for k, v in env.items() if k != "VIRTUAL_ENV"}
        outputs.append(json.loads(log.run(None, place, here, words=[python, "call.py"]).strip().splitlines()[-1]))
    found, expected = outputs
    module = Path(found.pop("module"))
    expected.pop("module")
    if venv not in module.parents:
        raise Failed("the call imported %s, not the module installed in %s" % (module, venv))
    if found != expected or not found["data"][2][0]:
        raise Failed("the call in the fresh environment gave %s, where %s gives %s" % (found, sys.executable, expected))
    return found


def check(version, name, python, newest, plant_config, password, sdist):
    """Runs every step on one CPython; returns (ok, line, failure). `sdist`
    is a Future of the source distribution, made by the newest version's
    run and awaited by the others."""
    started = time.monotonic()
    place = ROOT / "build" / "matrix" / ("install-" + name)
    shutil.rmtree(str(place), ignore_errors=True)
    place.mkdir(parents=True)
    log = Log(place / "install.log")
    try:
        commands = Commands.read()
        env = fresh_venv(python, place / "build-env", version, commands, log)
        checkout = place / "checkout"
        clean_checkout(checkout)
        if newest:
            try:
                sdist.set_result(make_sdist(env, checkout, commands, log))
            except BaseException as error:
                sdist.set_exception(Failed("the source distribution: %s" % error))
                raise
        build = commands.one("build")
        log.run(build, checkout, env)
        wheel = one_wheel(checkout / option(build, "--wheel-dir"), "the build from a clean checkout")
        log.run(commands.windows_check(version), checkout, env)
        windows = sorted(path.name.split("-")[0] + " " + path.name.split("-")[1]
                         for path in (checkout / option(commands.one("windows check"), "--dest")).iterdir()
                         if path.name.startswith(("pymssql-", "numpy-")))
        build_from_sdist(env, sdist.result(), place / "from-sdist", commands, log)

        env = fresh_venv(python, place / "env", version, commands, log)
        (place / "wheel").mkdir()
        shutil.copy2(str(wheel), str(place / "wheel" / wheel.name))
        output = log.run(commands.install(wheel.name), place / "wheel", env)
        from_source = built_from_source(output, wheel.name)
        if from_source:
            raise Failed("`%s` took %s from source" % (commands.install(wheel.name), ", ".join(from_source)))
        versions = installed_versions(output)
        call_against_standins(env, place / "env", plant_config, password, place / "work", log)
    except Failed as error:
        return False, "%-8s install: failed" % name, str(error)
    except Exception as error:  # a fault of the check itself: reported with the others
        return False, "%-8s install: failed" % name, "%s: %s (see %s)" % (type(error).__name__, error, log.path)
    finally:
        if not sdist.done():
            sdist.set_exception(Failed("the run on the newest version ended before it made the source distribution"))
    deps = ", ".join("%s %s" % (dep, versions.get(dep, "?")) for dep in ("requests", "pymssql", "numpy"))
    line = "%-8s install: %s from a checkout and from the sdist; installed with %s; win_amd64: %s  (%.0f s)" % (
        name, wheel.name, deps, ", ".join(windows), time.monotonic() - started)
    return True, line, ""
