"""Run the example scripts against stand-in servers and print what they found.

    python demo/run.py [--out demo-out]

Starts the stand-in SQL Server (database "alert", seeded with two alarm
models) and the stand-in historian (vumo server and cleaning service) on free
loopback addresses, writes a `config` module pointing at them next to a copy
of examples/exceptions.py and of the example scripts (the scripts import
`config` from their own folder, as at an installation), runs them the way a
modelling job runs them, and stops everything again, also when a step fails.
The first step fetches the cleaned training data of the seeded model 1922 by
its id alone; its plot lands in the output folder. Ctrl-C stops the servers, removes
the temporary files and ends the demo with one line.
"""

import argparse
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
sys.path.insert(0, ROOT)

from standins.plant import PASSWORD_VARIABLE, Plant  # noqa: E402


def can_import(name):
    """Whether this interpreter can import the package `name`."""
    try:
        __import__(name)
    except ImportError:
        return False
    return True


SOURCE_MODEL = 1922
NEW_MODEL = 1923
STEPS = [
    ("Cleaned training data and principal axes of model %d, by its id alone" % SOURCE_MODEL,
     "training_data.py", [str(SOURCE_MODEL), "--plot", "{plot}"]),
    ("The record of model %d" % SOURCE_MODEL, "show_model.py", [str(SOURCE_MODEL)]),
    ("Live values and history of its points", "plant_values.py", [str(SOURCE_MODEL)]),
    ("Set limits from history and store the result as model %d" % NEW_MODEL,
     "register_model.py", [str(SOURCE_MODEL), str(NEW_MODEL)]),
    ("Cleaned training data of model %d" % NEW_MODEL, "training_data.py", [str(NEW_MODEL)]),
]


def banner(text):
    print()
    print("=" * 78)
    print(text)
    print("=" * 78, flush=True)


def run_step(title, script, args, env, password, site):
    banner(title)
    # Not a command to copy: the script runs from the demo's own folder, whose
    # config module points at the stand-ins (examples/config.py, run in
    # place, names example hosts and refuses to run).
    print("running %s %s, beside the demo's config for the stand-ins" % (script, " ".join(args)), flush=True)
    started = time.monotonic()
    done = subprocess.run([sys.executable, os.path.join(site, script)] + args, env=env, cwd=site,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The scripts never print the password; make sure of it all the same.
    out = done.stdout.replace(password, "********")
    err = done.stderr.replace(password, "********")
    print(out, end="" if out.endswith("\n") or not out else "\n")
    if done.returncode != 0:
        print(err, end="", file=sys.stderr)
        raise SystemExit("step failed: examples/%s (exit status %d)" % (script, done.returncode))
    print("(%.1f s)" % (time.monotonic() - started), flush=True)


def interrupted(signum, frame):
    # Once is enough: a second Ctrl-C must not cut the clean-up short.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


def main(argv=None):
    # Installed here, as a parent (a CI job, a shell's background job) may
    # have left SIGINT ignored.
    signal.signal(signal.SIGINT, interrupted)
    try:
        return run(argv)
    except KeyboardInterrupt:
        print("Interrupted: the stand-in servers are stopped and the temporary files removed.",
              file=sys.stderr, flush=True)
        return 130


def run(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "demo-out"),
                        help="folder for the plot (default: demo-out/)")
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    plot_path = os.path.abspath(os.path.join(args.out, "training_data.png"))

    password = secrets.token_urlsafe(12)
    work = tempfile.mkdtemp(prefix="get-data-demo-")
    try:
        with Plant(os.path.join(work, "databases"), password) as plant:
            site = os.path.join(work, "site")
            os.makedirs(site)
            with open(os.path.join(site, "config.py"), "w", encoding="utf-8") as f:
                f.write(plant.config_text("the demo installation"))
            for name in os.listdir(EXAMPLES):
                if name.endswith(".py") and name != "config.py":
                    shutil.copy(os.path.join(EXAMPLES, name), site)

            banner("get_data demo: stand-in servers for the plant")
            for line in plant.addresses():
                print(line)
            print("config module for the scripts:                %s" % os.path.join(site, "config.py"))
            print("(the database password reaches the scripts in $%s)" % PASSWORD_VARIABLE)

            env = dict(os.environ)
            env[PASSWORD_VARIABLE] = password
            env["PYTHONPATH"] = os.pathsep.join([site] + ([env["PYTHONPATH"]]
                                                          if env.get("PYTHONPATH") else []))
            env["PYTHONIOENCODING"] = "utf-8"
            env["MPLBACKEND"] = "Agg"
            env["MPLCONFIGDIR"] = os.path.join(work, "matplotlib")
            # `make demo` installs matplotlib; run by hand without it, the
            # demo leaves the plot out.
            plotting = can_import("matplotlib")
            for title, script, step_args in STEPS:
                if not plotting and "--plot" in step_args:
                    at = step_args.index("--plot")
                    step_args = step_args[:at] + step_args[at + 2:]
                run_step(title, script, [a.format(plot=plot_path) for a in step_args], env, password,
                         site)

            banner("Done")
            if plotting:
                print("Plot of model %d's cleaned series and axis loadings: %s" % (SOURCE_MODEL, plot_path))
            else:
                print("No plot: matplotlib is not installed (make demo installs it).")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("Stand-in servers stopped.", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
