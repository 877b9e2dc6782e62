"""Import sequence, namespace, function table, argument binding, name lookup."""

import builtins
import inspect
import itertools
import json
import os
import subprocess
import sys
import textwrap

import numpy
import pytest
import requests

import get_data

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
    config._SQL_IP = "10.9.9.9"
    config._SQL_PWD = "changed"
    assert (gd._sql_ip, gd._sql_pwd) == ("127.0.0.1:1", "pw-at-import")


# CPython 3.6 words these binding errors without the function's name; strict,
# so that the mark goes once the module words them alike everywhere.
OWN_WORDING_ON_36 = pytest.mark.xfail(sys.version_info < (3, 7), reason="3.6's own wording", strict=True)
NEW_WORDING_FROM_313 = pytest.mark.xfail(sys.version_info >= (3, 13), reason="3.13's own wording", strict=True)


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        ("is_number", (), {}, "is_number() takes exactly one argument (0 given)"),
        ("is_number", ([], []), {}, "is_number() takes exactly one argument (2 given)"),
        ("is_number", (), {"limits": []}, "is_number() takes no keyword arguments"),
        ("get_now_data", (), {"points": "A"}, "get_now_data() takes no keyword arguments"),
        pytest.param(
            "get_model_info",
            (),
            {},
            "get_model_info() missing required argument 'model_id' (pos 1)",
            marks=OWN_WORDING_ON_36,
        ),
        ("get_model_info", (1, True, 2), {}, "get_model_info() takes at most 2 arguments (3 given)"),
        pytest.param(
            "get_model_info",
            (1,),
            {"model_id": 2},
            "argument for get_model_info() given by name ('model_id') and position (1)",
            marks=OWN_WORDING_ON_36,
        ),
        pytest.param(
            "get_model_info",
            (1,),
            {"modle": True},
            "'modle' is an invalid keyword argument for get_model_info()",
            marks=[OWN_WORDING_ON_36, NEW_WORDING_FROM_313],
        ),
        pytest.param(
            "get_k_vector",
            ([[1.0]],),
            {},
            "get_k_vector() missing required argument 'k' (pos 2)",
            marks=OWN_WORDING_ON_36,
        ),
        ("clean_clean_data", ({}, False, 1), {}, "clean_clean_data() takes at most 2 arguments (3 given)"),
        pytest.param(
            "get_clean_data_from_vumo",
            (1, 2, 3),
            {},
            "get_clean_data_from_vumo() missing required argument 'interval' (pos 4)",
            marks=OWN_WORDING_ON_36,
        ),
        pytest.param(
            "update_data",
            ("db",),
            {},
            "update_data() missing required argument 'command' (pos 2)",
            marks=OWN_WORDING_ON_36,
        ),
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
    assert str(raised.value).replace("get_data.", "") == message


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


def run_import(tmp_path, config_text, exceptions_text="class CleanError(Exception):\n    pass\n", script=""):
    (tmp_path / "config.py").write_text(textwrap.dedent(config_text))
    (tmp_path / "exceptions.py").write_text(textwrap.dedent(exceptions_text))
    module_dir = os.path.dirname(get_data.__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), module_dir]))
    code = textwrap.dedent(script) or "import get_data"
    return subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, cwd=tmp_path)


GOOD_CONFIG = """
_SQL_IP = "db:1433"
_SQL_PWD = "pw"
_VUMO_IP = "vumo"
_CLEAN_IP = "clean:80"
"""


class TestImport:
    @pytest.mark.parametrize(
        "config_text, exceptions_text, error",
        [
            (
                GOOD_CONFIG,
                "class Other(Exception):\n    pass\n",
                "ImportError: cannot import name 'CleanError' from 'exceptions'",
            ),
            ('_SQL_PWD = "pw"\n', None, "AttributeError: module 'config' has no attribute '_SQL_IP'"),
            ('_SQL_IP = "db"\n', None, "AttributeError: module 'config' has no attribute '_SQL_PWD'"),
            ('raise RuntimeError("config is broken")\n', None, "RuntimeError: config is broken"),
        ],
    )
    def test_a_failing_step_fails_the_import_with_its_exception(self, tmp_path, config_text, exceptions_text, error):
        args = (tmp_path, config_text) + ((exceptions_text,) if exceptions_text else ())
        result = run_import(*args)
        assert result.returncode != 0
        assert result.stderr.strip().splitlines()[-1].startswith(error)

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
                print(error.name, "config" in sys.modules)
            """,
        )
        assert result.stdout.split() == ["exceptions", "False"]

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
