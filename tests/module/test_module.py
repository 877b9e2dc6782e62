"""Import sequence, namespace, function table, argument binding, name lookup."""

import builtins
import inspect
import itertools
import json
import subprocess
import sys
import textwrap

import numpy
import pytest
import requests

import get_data
from tests.support.installation import installation

# On every version of the matrix: import, signatures and the module's namespace as each interpreter handles them.
pytestmark = pytest.mark.versions

FUNCTIONS = [
    # name, signature, docstring
    ("is_number", "(limits, /)", None),
    ("clean_clean_data", "(info, interval_use=False)", None),
    ("get_model_info", "(model_id, model=False)", None),
    ("get_history_value", "(points, time, interval)", None),
    ("get_data_from_database", "(database, command)", None),
    ("update_data", "(database, command)", None),
    ("get_now_data", "(points, /)", "从vumo获取实时数据"),
    ("get_clean_data_from_vumo", "(items_info, sampling_time, constraint, interval)", "从vumo获取清洗数据"),
    (
        "get_clean_data_from_vumo_condition",
        "(model_id, sampling_times=None, dead_zone=None, limits=None, condition=None, interval=None,"
        " points_description=None, points_id=None)",
        "从model中获取清洗条件",
    ),
    ("get_k_vector", "(XMat, k)", None),
]

GLOBALS = [
    "json",
    "pymssql",
    "requests",
    "np",
    "zip_longest",
    "CleanError",
    "config",
    "_sql_ip",
    "_sql_pwd",
    "_sql_user",
]


def test_namespace_holds_the_globals_then_the_functions_in_order():
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    names = [name for name in vars(get_data) if name not in standard]
    assert names == GLOBALS + [name for name, _, _ in FUNCTIONS]
    assert get_data.__doc__ == "各种获取数据的函数"
    assert get_data.json is json and get_data.requests is requests and get_data.np is numpy
    assert get_data.pymssql is sys.modules["pymssql"]
    assert get_data.zip_longest is itertools.zip_longest
    assert get_data.CleanError is sys.modules["exceptions"].CleanError
    assert get_data.config is sys.modules["config"]
    for unbound in ("numpy", "itertools", "exceptions"):
        assert not hasattr(get_data, unbound)


@pytest.mark.parametrize("name, signature, doc", FUNCTIONS)
def test_function_objects_describe_themselves(name, signature, doc):
    function = getattr(get_data, name)
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == "get_data"
    assert function.__doc__ == doc
    assert str(inspect.signature(function)) == signature


def test_settings_are_copied_at_import(gd, config):
    assert (gd._sql_ip, gd._sql_pwd) == ("127.0.0.1:1", "pw-at-import")
    config._SQL_IP = "sql-moved.plant.invalid"
    config._SQL_PWD = "changed"
    assert (gd._sql_ip, gd._sql_pwd) == ("127.0.0.1:1", "pw-at-import")


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        ("is_number", (), {}, "is_number() takes exactly one argument (0 given)"),
        ("is_number", ([], []), {}, "is_number() takes exactly one argument (2 given)"),
        ("is_number", (), {"limits": []}, "is_number() takes no keyword arguments"),
        ("get_now_data", (), {"points": "A"}, "get_now_data() takes no keyword arguments"),
        ("get_model_info", (), {}, "get_model_info() missing required argument 'model_id' (pos 1)"),
        ("get_model_info", (1, True, 2), {}, "get_model_info() takes at most 2 arguments (3 given)"),
        (
            "get_model_info",
            (1,),
            {"model_id": 2},
            "argument for get_model_info() given by name ('model_id') and position (1)",
        ),
        ("get_model_info", (1,), {"modle": True}, "'modle' is an invalid keyword argument for get_model_info()"),
        ("get_k_vector", ([[1.0]],), {}, "get_k_vector() missing required argument 'k' (pos 2)"),
        ("clean_clean_data", ({}, False, 1), {}, "clean_clean_data() takes at most 2 arguments (3 given)"),
        (
            "get_clean_data_from_vumo",
            (1, 2, 3),
            {},
            "get_clean_data_from_vumo() missing required argument 'interval' (pos 4)",
        ),
        ("update_data", ("db",), {}, "update_data() missing required argument 'command' (pos 2)"),
        (
            "get_clean_data_from_vumo_condition",
            tuple(range(9)),
            {},
            "get_clean_data_from_vumo_condition() takes at most 8 arguments (9 given)",
        ),
    ],
)
def test_argument_errors_raise_before_the_body_runs(gd, name, args, kwargs, message):
    def untouchable(*a, **k):
        raise AssertionError("the body ran")

    for global_name in ("pymssql", "requests", "json", "np"):
        setattr(gd, global_name, untouchable)
    with pytest.raises(TypeError) as raised:
        getattr(gd, name)(*args, **kwargs)
    assert str(raised.value) == message


def test_keywords_bind_by_parameter_name(gd):
    calls = []
    gd.get_clean_data_from_vumo = lambda *args: "data"
    record = {"sampling": 1, "trainTime": [], "pointInfo": [], "alarmmodelset": {"alarmcondition": ""}}
    gd.get_model_info = lambda *args, **kwargs: calls.append((args, kwargs)) or record
    assert gd.get_clean_data_from_vumo_condition(model_id=1922) == ("data", None)
    assert calls == [((1922,), {"model": True})]


class TestNameLookup:
    def test_a_rebound_name_is_used_by_the_next_call(self, gd, vumo_server):
        seen = []

        class Json:
            @staticmethod
            def loads(text):
                seen.append(text)
                return "decoded"

        vumo_server.reply('{"v": 1}')
        gd.json = Json
        assert gd.get_now_data("A") == "decoded"
        assert seen == ['{"v": 1}']

    def test_a_missing_name_raises_name_error_before_any_request(self, gd, vumo_server):
        del gd.requests
        with pytest.raises(NameError, match="name 'requests' is not defined"):
            gd.get_now_data("A")
        assert vumo_server.targets == []

    def test_builtins_are_searched_after_the_namespace(self, gd, vumo_server, monkeypatch):
        vumo_server.reply("[1, 2]")
        del gd.json
        monkeypatch.setattr(builtins, "json", json, raising=False)
        assert gd.get_now_data("A") == [1, 2]

    @pytest.mark.parametrize(
        "in_builtins_module, in_callers_builtins, found",
        [(True, False, True), (False, True, False)],
    )
    def test_builtins_are_the_interpreters_whatever_frame_calls(
        self, gd, monkeypatch, in_builtins_module, in_callers_builtins, found
    ):
        """exec() can give the calling code builtins of its own; a name the
        namespace lacks is still looked for in the builtins module only."""
        del gd.np
        if in_builtins_module:
            monkeypatch.setattr(builtins, "np", Unusable("np"), raising=False)
        callers_builtins = {"np": Unusable("np")} if in_callers_builtins else {}
        caller = {"__builtins__": callers_builtins, "get_k_vector": gd.get_k_vector}
        with pytest.raises(Reached if found else NameError):
            exec("get_k_vector([[1.0]], 1)", caller)

    def test_a_key_whose_comparison_raises_lets_the_error_through(self, gd):
        """A key of the name's hash is compared with the name; what that
        comparison raises reaches the caller, as it would from Python code."""

        class Colliding:
            def __hash__(self):
                return hash("np")

            def __eq__(self, other):
                raise Reached("compared")

        del gd.np
        namespace, key = vars(gd), Colliding()
        namespace[key] = "colliding"
        try:
            with pytest.raises(Reached, match="compared"):
                gd.get_k_vector([[1.0]], 1)
        finally:
            del namespace[key]

    def test_a_missing_name_is_the_name_errors_name(self, gd):
        del gd.np
        with pytest.raises(NameError) as raised:
            gd.get_k_vector([[1.0]], 1)
        if sys.version_info >= (3, 10):
            assert raised.value.name == "np"
        else:
            assert not hasattr(raised.value, "name")


class Reached(Exception):
    pass


class Unusable:
    """A value whose first use raises Reached, to show where it was found."""

    def __init__(self, name):
        self.name = name

    def __getattr__(self, attribute):
        raise Reached(self.name, attribute)


class Traced:
    """A stand-in for a package or a value it returns: every attribute read,
    call, subscription and operation on it is logged, under the expression
    that made it."""

    def __init__(self, log, name):
        self._log = log
        self._name = name

    def _logged(self, name):
        self._log.append(name)
        return Traced(self._log, name)

    def __getattr__(self, attribute):
        if attribute.startswith("__"):
            raise AttributeError(attribute)
        return self._logged(self._name + "." + attribute)

    def __call__(self, *args, **kwargs):
        return self._logged(self._name + "()")

    def __getitem__(self, key):
        return self._logged("%s[%r]" % (self._name, key))

    def __iter__(self):
        self._log.append("iter " + self._name)
        return iter([Traced(self._log, self._name + "[0]"), Traced(self._log, self._name + "[1]")])

    def __eq__(self, other):
        # Only the comparisons of the steps: anything else (the fixture's
        # check of the namespace) compares as objects do.
        if not isinstance(other, int):
            return NotImplemented
        return self._logged("%s == %r" % (self._name, other))

    __hash__ = object.__hash__

    def __neg__(self):
        return self._logged("-" + self._name)

    def __sub__(self, other):
        return self._logged(self._name + " - ...")

    __rsub__ = __sub__


CLEANING_INFO = {
    "Train_Data": {"time": "a,b", "points": "A", "dead": "1", "limit": "0", "uplow": "", "interval": 1},
    "conditon": "x",
}

# Where a step nests calls, the function called outside is found before the
# arguments inside it are evaluated, as Python evaluates f(g(x)).
NESTED_STEPS = [
    ("get_history_value", ("A", "s,e", 1), "np.transpose", "np.array"),
    ("get_k_vector", (), "np.where", "np.std() == 0"),
    ("get_k_vector", (), "np.cov", "np.divide().T"),
    ("get_k_vector", (), "np.argsort", "-np.real()"),
    ("get_clean_data_from_vumo", ("I", "T", "C", 1), "json.loads", "requests.get().text"),
    ("get_clean_data_from_vumo", ("I", "T", "C", 1), "np.array", "json.loads()['ClearData']"),
    ("clean_clean_data", (CLEANING_INFO,), "json.loads", "requests.get().text"),
    ("clean_clean_data", (CLEANING_INFO,), "np.array", "json.loads()['ClearData']"),
]


@pytest.mark.parametrize("name, args, outer, inner", NESTED_STEPS)
def test_the_outer_function_is_found_before_its_arguments_run(gd, config, name, args, outer, inner):
    log = []
    for package in ("requests", "json", "np"):
        setattr(gd, package, Traced(log, package))
    config._CLEAN_IP = "127.0.0.1:1"
    # get_k_vector's matrix is traced too: its steps work on what np returns.
    getattr(gd, name)(*(args or (Traced(log, "XMat"), 1)))
    assert log.index(outer) < log.index(inner), log


def run_import(tmp_path, config_text, exceptions_text="class CleanError(Exception):\n    pass\n", script=""):
    env = installation(tmp_path, config_text, exceptions_text)
    code = textwrap.dedent(script) or "import get_data"
    return subprocess.run(
        [sys.executable, "-c", code],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        cwd=str(tmp_path),
    )


GOOD_CONFIG = """
_SQL_IP = "db:1433"
_SQL_PWD = "pw"
_VUMO_IP = "vumo"
_CLEAN_IP = "clean:80"
"""


# A module whose attribute raises RuntimeError when it is read.
BROKEN_ATTRIBUTE = """
import sys, types

class Broken(types.ModuleType):
    @property
    def %s(self):
        raise RuntimeError("%s is broken")

sys.modules[__name__].__class__ = Broken
"""


class TestImport:
    @pytest.mark.parametrize(
        "config_text, exceptions_text, error",
        [
            (
                GOOD_CONFIG,
                "class Other(Exception):\n    pass\n",
                "ImportError: cannot import name 'CleanError'",
            ),
            ('_SQL_PWD = "pw"\n', None, "AttributeError: module 'config' has no attribute '_SQL_IP'"),
            ('_SQL_IP = "db"\n', None, "AttributeError: module 'config' has no attribute '_SQL_PWD'"),
            ('raise RuntimeError("config is broken")\n', None, "RuntimeError: config is broken"),
            (GOOD_CONFIG, BROKEN_ATTRIBUTE % ("CleanError", "CleanError"), "RuntimeError: CleanError is broken"),
            (GOOD_CONFIG + BROKEN_ATTRIBUTE % ("_SQL_IP", "_SQL_IP"), None, "RuntimeError: _SQL_IP is broken"),
            (GOOD_CONFIG + BROKEN_ATTRIBUTE % ("_SQL_USER", "_SQL_USER"), None, "RuntimeError: _SQL_USER is broken"),
        ],
        ids=["no CleanError", "no _SQL_IP", "no _SQL_PWD", "config raises", "reading CleanError raises",
             "reading _SQL_IP raises", "reading _SQL_USER raises"],
    )
    def test_a_failing_step_fails_the_import_with_its_exception(self, tmp_path, config_text, exceptions_text, error):
        args = (tmp_path, config_text) + ((exceptions_text,) if exceptions_text else ())
        result = run_import(*args)
        assert result.returncode != 0
        assert result.stderr.strip().splitlines()[-1].startswith(error)

    @pytest.mark.parametrize("setup", [
        "",
        # A module without a file: the message says its location is unknown.
        "import sys, types; sys.modules['exceptions'] = types.ModuleType('exceptions')",
    ], ids=["exceptions.py without CleanError", "a module of no file without CleanError"])
    def test_a_missing_clean_error_fails_as_the_interpreters_own_statement(self, tmp_path, setup):
        """CPython 3.6 names the missing name alone, later versions the
        module and its file too, and 3.12 on `name_from`: whatever the
        interpreter running, the import fails as its own `from exceptions
        import CleanError` does."""
        script = setup + textwrap.dedent("""
            import traceback

            def failure(step):
                try:
                    step()
                except ImportError as error:
                    last = traceback.format_exception_only(type(error), error)[-1]
                    return (type(error), error.args, error.name, error.path, getattr(error, "name_from", "-"),
                            error.__cause__, error.__suppress_context__, last)

            def plain():
                from exceptions import CleanError

            def module():
                import get_data

            plain_failure, module_failure = failure(plain), failure(module)
            print(plain_failure)
            print(plain_failure == module_failure, module_failure)
        """)
        result = run_import(tmp_path, GOOD_CONFIG, "class Other(Exception):\n    pass\n", script)
        assert result.stdout.splitlines()[-1].startswith("True "), result.stdout + result.stderr
        assert "cannot import name 'CleanError'" in result.stdout

    def test_the_steps_after_a_failure_do_not_run(self, tmp_path):
        result = run_import(
            tmp_path,
            GOOD_CONFIG,
            "class Other(Exception):\n    pass\n",
            """
            import sys
            try:
                import get_data
            except ImportError as error:
                print(str(error).startswith("cannot import name 'CleanError'"), "config" in sys.modules)
            """,
        )
        assert result.stdout.split() == ["True", "False"]

    def test_a_missing_package_fails_with_module_not_found(self, tmp_path):
        result = run_import(
            tmp_path,
            GOOD_CONFIG,
            script="""
            import sys
            sys.modules["requests"] = None
            try:
                import get_data
            except ModuleNotFoundError as error:
                print(type(error).__name__, error.name, "numpy" in sys.modules and "get_data" in sys.modules)
            """,
        )
        assert result.stdout.split() == ["ModuleNotFoundError", "requests", "False"]

    def test_settings_read_per_call_may_be_absent_at_import(self, tmp_path):
        result = run_import(
            tmp_path,
            '_SQL_IP = "db"\n_SQL_PWD = "pw"\n',
            script="""
            import get_data
            print(get_data._sql_user)
            try:
                get_data.get_now_data("A")
            except AttributeError as error:
                print(error)
            """,
        )
        assert result.stdout.splitlines() == ["sa", "module 'config' has no attribute '_VUMO_IP'"]

    def test_the_login_setting_is_read_when_present(self, tmp_path):
        result = run_import(
            tmp_path, GOOD_CONFIG + '_SQL_USER = "reader"\n', script="import get_data; print(get_data._sql_user)"
        )
        assert result.stdout.strip() == "reader"

    def test_an_import_after_the_module_left_sys_modules_gives_the_same_module(self, tmp_path):
        """What a caller binds on the module a later import gives is what its
        functions use."""
        result = run_import(
            tmp_path,
            GOOD_CONFIG,
            script="""
            import sys
            import get_data
            first = get_data
            del sys.modules["get_data"]
            import get_data

            class Reached(Exception):
                pass

            class Numpy:
                def __getattr__(self, name):
                    raise Reached(name)

            get_data.np = Numpy()
            try:
                get_data.get_k_vector([[1.0, 2.0], [3.0, 5.0]], 1)
            except Reached as reached:
                print("reached", reached)
            print(get_data is first, sys.modules["get_data"] is first)
            """,
        )
        assert result.stdout.split() == ["reached", "mean", "True", "True"], result.stderr

    def test_imports_after_the_module_left_sys_modules_keep_the_counts_balanced(self, tmp_path):
        result = run_import(
            tmp_path,
            GOOD_CONFIG,
            script="""
            import sys
            import get_data as first
            counts = set()
            for _ in range(60):
                del sys.modules["get_data"]
                import get_data
                assert get_data is first
                del get_data
                counts.add(sys.getrefcount(first))
            print(len(counts))
            """,
        )
        assert (result.returncode, result.stderr, result.stdout.split()) == (0, "", ["1"])

    def test_an_import_that_failed_fails_alike_until_its_cause_is_gone(self, tmp_path):
        """Never a half-made module: a second import fails as the first did,
        and once the setting is there an import makes the whole module."""
        result = run_import(
            tmp_path,
            '_SQL_IP = "db"\n',
            script="""
            import sys
            import config

            def attempt():
                try:
                    import get_data
                except AttributeError as error:
                    print("failed", repr(str(error)), "get_data" in sys.modules)
                    return
                missing = [name for name in %r if not callable(getattr(get_data, name, None))]
                print("imported", get_data._sql_pwd, missing, sys.modules["get_data"] is get_data)

            attempt()
            attempt()
            config._SQL_PWD = "pw"
            attempt()
            """ % [name for name, _, _ in FUNCTIONS],
        )
        failed = "failed \"module 'config' has no attribute '_SQL_PWD'\" False"
        assert result.stdout.splitlines() == [failed, failed, "imported pw [] True"], result.stderr

    def test_a_further_import_or_entry_call_returns_the_module_already_made(self, tmp_path):
        result = run_import(
            tmp_path,
            GOOD_CONFIG,
            script="""
            import ctypes, sys
            import get_data
            first = get_data
            import get_data
            entry = ctypes.PyDLL(get_data.__file__).PyInit_get_data
            entry.restype = ctypes.py_object
            again = entry()
            print(first is get_data, again is first, sys.getrefcount(first) > 2)
            """,
        )
        assert result.stdout.split() == ["True", "True", "True"], result.stderr
