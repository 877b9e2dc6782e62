"""Checks an installation of get_data, step by step.

    python -m get_data_check

Run it in the folder of the installation's scripts, with the Python that
runs them: it finds `config` and `exceptions` as those scripts do (the
current folder first, then the rest of sys.path). One line per step, "✓"
and what was found, or "✗" with what is wrong and what to do:

* the version of the installed module, and where it is;
* that `config` and `exceptions` are found, and where;
* the form of each setting of `config`: the module itself judges the
  addresses of the vumo server and the cleaning service, through a call
  whose request is answered here with a refusal, so nothing is sent;
* a login to SQL Server and a read of alert.model_cfg (the number of models);
* one request to the vumo server and one to the cleaning service, for the
  first point of the first model.

Each step gives up after a few seconds. The password is never shown. The
exit status is 0 when every step passed, 1 otherwise.
"""

import glob
import importlib.util
import json
import os
import sys
from datetime import datetime, timedelta

__all__ = ["main"]

OK, FAILED = "\u2713", "\u2717"
#: The marks where the output cannot show those (a Windows console's code
#: page when the output goes to a file or pipe on CPython 3.6).
PLAIN_OK, PLAIN_FAILED = "ok", "FAILED"
#: requests' (connect, read) time-out of the check's requests, and
#: pymssql's login and query time-outs, in seconds.
HTTP_TIMEOUT = (3, 10)
SQL_LOGIN_TIMEOUT, SQL_TIMEOUT = 5, 10
PASSWORD_VARIABLE = "GET_DATA_SQL_PASSWORD"
EXAMPLE_DOMAIN = ".invalid"


class Report:
    """The lines of the check, each with the password (where there is one)
    taken out."""

    def __init__(self, out):
        self.out = out
        self.secrets = []
        self.failed = 0
        self.encoding = getattr(out, "encoding", None) or "utf-8"
        try:
            (OK + FAILED).encode(self.encoding)
            self.marks = OK, FAILED
        except (UnicodeError, LookupError):
            self.marks = PLAIN_OK, PLAIN_FAILED

    def write(self, text):
        try:
            self.out.write(text)
        except UnicodeEncodeError:
            self.out.write(text.encode(self.encoding, "replace").decode(self.encoding))
        self.out.flush()

    def line(self, passed, text):
        for secret in self.secrets:
            text = text.replace(secret, "********")
        self.failed += not passed
        self.write("%s %s\n" % (self.marks[0] if passed else self.marks[1], text))


def first_line(error):
    """The type and text of an error on one line."""
    said = error.args[0] if len(error.args) == 1 and isinstance(error.args[0], tuple) else error.args
    # pymssql's errors carry (number, message as bytes or text).
    said = said[1] if len(said) == 2 and isinstance(said[0], int) else error
    if isinstance(said, bytes):
        said = said.decode("utf-8", "replace")
    return "%s: %s" % (type(error).__name__, " ".join(str(said).split()))


def explanation(error):
    """The text the module put into the chain of `error`, if any."""
    cause = error.__cause__
    while cause is not None:
        if type(cause) is Exception and cause.args and isinstance(cause.args[0], str):
            return cause.args[0]
        cause = cause.__cause__
    return None


def installed_version():
    """(version, where) of the installed get_data, found without importing it."""
    module = importlib.util.find_spec("get_data")
    if module is None or not module.origin:
        return None, None
    folder = os.path.dirname(module.origin)
    for metadata in sorted(glob.glob(os.path.join(folder, "get_data-*.dist-info", "METADATA"))):
        with open(metadata, encoding="utf-8") as lines:
            for line in lines:
                if line.startswith("Version:"):
                    return line.split(":", 1)[1].strip(), module.origin
    return "(no package metadata beside it)", module.origin


def step_version(report):
    version, where = installed_version()
    if where is None:
        report.line(False, "get_data is not installed for this Python (%s): install it with "
                           "pip install --no-index --find-links <the bundle's folder> get_data" % sys.executable)
        return False
    report.line(True, "get_data %s, at %s" % (version, where))
    return True


def step_siblings(report):
    """Finds config and exceptions, then imports the module beside them."""
    found = {}
    for name in ("config", "exceptions"):
        module = importlib.util.find_spec(name)
        found[name] = module.origin if module is not None else None
    try:
        import get_data
    except Exception as error:
        why = explanation(error)
        missing = getattr(error, "name", None) if isinstance(error, ModuleNotFoundError) else None
        for name in ("config", "exceptions"):
            if found[name] and missing != name:
                report.line(True, "%s: %s" % (name, found[name]))
        if missing in ("config", "exceptions"):
            report.line(False, "%s: not found. %s" % (missing, why or first_line(error)))
        else:
            report.line(False, "import get_data failed: %s%s" % (first_line(error), ". " + why if why else ""))
        return None
    for name in ("config", "exceptions"):
        report.line(True, "%s: %s" % (name, found[name]))
    return get_data


class _Refused(Exception):
    """The refusal that the check's stand-in for requests gives every request."""


class _RequestsRefusingAll:
    """Stands for `requests` in the module's namespace while the module
    makes a URL out of a setting: it records the URL and sends nothing."""

    def __init__(self):
        self.urls = []

    def get(self, url, *args, **kwargs):
        self.urls.append(url)
        raise _Refused(url)


def address_form(get_data, call):
    """(explanation, url): what the module says of the setting a call uses,
    the request it would make answered with a refusal."""
    requests = get_data.requests
    refusing = _RequestsRefusingAll()
    get_data.requests = refusing
    try:
        call()
    except _Refused as error:
        return explanation(error), refusing.urls[0]
    except Exception as error:
        return explanation(error) or first_line(error), None
    finally:
        get_data.requests = requests
    return None, None


def example_host(value):
    return EXAMPLE_DOMAIN in str(value).split(":")[0]


def step_settings(report, get_data):
    """The lines of the settings; the names of those whose address no
    request should be made to (missing, of the wrong form, an example)."""
    config = get_data.config
    unusable = set()
    sql_ip = getattr(config, "_SQL_IP", None)
    if not isinstance(sql_ip, str) or not sql_ip:
        report.line(False, "_SQL_IP is %r: it holds the SQL Server's host, a colon and its port, as "
                           "_SQL_IP = \"sqlserver.plant.invalid:1433\"" % (sql_ip,))
        unusable.add("_SQL_IP")
    elif example_host(sql_ip):
        report.line(False, "_SQL_IP is %r, the template's example: put the plant's SQL Server, host:port, into "
                           "config.py" % sql_ip)
        unusable.add("_SQL_IP")
    else:
        report.line(True, "_SQL_IP: %r" % sql_ip)
    password = get_data._sql_pwd
    if isinstance(password, str) and password:
        report.secrets.append(password)
        report.line(True, "_SQL_PWD: set (not shown)")
    else:
        report.line(False, "_SQL_PWD is empty or not a text: set %s for the account that runs the scripts "
                           "(setx %s \"...\" on Windows, then a new console), or as config.py reads it"
                    % (PASSWORD_VARIABLE, PASSWORD_VARIABLE))
    if hasattr(config, "_SQL_USER"):
        report.line(True, "_SQL_USER: %r" % (config._SQL_USER,))
    else:
        report.line(True, "_SQL_USER: not set; the login is %r" % (get_data._sql_user,))
    forms = [
        ("_VUMO_IP", lambda: get_data.get_now_data("get_data_check"), "the vumo server's host, as _VUMO_IP = "
                                                                       "\"vumo.plant.invalid\""),
        ("_CLEAN_IP", lambda: get_data.get_clean_data_from_vumo([], [], "1==1", 1000),
         "the cleaning service's host[:port], as _CLEAN_IP = \"cleaning.plant.invalid:8080\""),
    ]
    for name, call, form in forms:
        if not hasattr(config, name):
            report.line(False, "%s is missing from config.py: it holds %s" % (name, form))
            unusable.add(name)
            continue
        why, url = address_form(get_data, call)
        if why:
            report.line(False, why)
            unusable.add(name)
        elif example_host(getattr(config, name)):
            report.line(False, "%s is %r, the template's example: put the plant's own into config.py"
                        % (name, getattr(config, name)))
            unusable.add(name)
        else:
            report.line(True, "%s: %r (requests go to %s)" % (name, getattr(config, name), url.split("?")[0]))
    return unusable


def not_tried(report, what, setting):
    report.line(False, "%s: not tried, as %s above is not yet an address to use" % (what, setting))


class _PymssqlWithTimeouts:
    """Stands for `pymssql` in the module's namespace: its connect with the
    check's time-outs."""

    def __init__(self, pymssql):
        self._pymssql = pymssql

    def connect(self, *args, **kwargs):
        kwargs.setdefault("login_timeout", SQL_LOGIN_TIMEOUT)
        kwargs.setdefault("timeout", SQL_TIMEOUT)
        return self._pymssql.connect(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._pymssql, name)


def sql_advice(error, host, user):
    text = str(error)
    if "login failed" in text.lower() or "18456" in text:
        return ("SQL Server refused the login %r: check _SQL_USER, and the password in %s for the account that "
                "runs the scripts" % (user, PASSWORD_VARIABLE))
    if "model_cfg" in text.lower() or "alert" in text.lower():
        return "the login %r cannot read alert.model_cfg: ask for read access to that table" % user
    return ("no SQL Server answered at %r: check _SQL_IP (host:port), that the server runs and that the network "
            "lets this PC reach that port" % host)


def step_sql(report, get_data, unusable):
    """The number of models, and the first model's record (or None)."""
    host, user = get_data._sql_ip, get_data._sql_user
    if "_SQL_IP" in unusable:
        not_tried(report, "SQL Server", "_SQL_IP")
        return None
    pymssql = get_data.pymssql
    get_data.pymssql = _PymssqlWithTimeouts(pymssql)
    try:
        ((count,),) = get_data.get_data_from_database("alert", "SELECT COUNT(*) FROM model_cfg")
        rows = get_data.get_data_from_database("alert", "SELECT TOP 1 model_id FROM model_cfg ORDER BY model_id")
        record = get_data.get_model_info(rows[0][0], model=True) if rows else None
    except Exception as error:
        report.line(False, "SQL Server at %r as %r: %s. %s" % (host, user, first_line(error),
                                                               sql_advice(error, host, user)))
        return None
    finally:
        get_data.pymssql = pymssql
    report.line(True, "SQL Server at %r as %r: alert.model_cfg holds %d models" % (host, user, count))
    if record is None:
        report.line(False, "alert.model_cfg holds no model: the requests to the historian take a model's point")
    return record


def first_point(record):
    """(item, start, end, interval) of a short stretch of the record's first
    point in its first training period."""
    point = record["pointInfo"][0]["PointId"]
    start = record["trainTime"][0]["st"]
    interval = int(record["sampling"]) * 1000
    begun = datetime.strptime(start, "%Y-%m-%d %H:%M:%S")
    end = (begun + timedelta(milliseconds=10 * interval)).strftime("%Y-%m-%d %H:%M:%S")
    return point, start, end, interval


def http_advice(error, setting, kind):
    import requests

    if isinstance(error, (requests.ConnectionError, requests.Timeout)):
        return ("no answer within %d s: check %s, that the %s runs and that the network lets this PC reach it"
                % (sum(HTTP_TIMEOUT), setting, kind))
    return "it answered, but not as the %s does: check that %s names it" % (kind, setting)


def step_http(report, get_data, record, unusable):
    config = get_data.config
    vumo = "vumo server at %r" % getattr(config, "_VUMO_IP", None)
    clean = "cleaning service at %r" % getattr(config, "_CLEAN_IP", None)
    if record is None:
        for name in (vumo, clean):
            report.line(False, "%s: not tried, as the request takes the first point of a model from SQL Server "
                               "(see the step above)" % name)
        return
    try:
        point, start, end, interval = first_point(record)
    except (KeyError, IndexError, TypeError, ValueError) as error:
        report.line(False, "the first model's record has no point and training period to ask for (%s): "
                           "fix the record" % first_line(error))
        return

    def live_value():
        shown = json.dumps(get_data.get_now_data(point), ensure_ascii=False)
        return "the live value of %s: %s" % (point, shown[:80])

    def cleaned_samples():
        data = get_data.get_clean_data_from_vumo([{"ItemName": point, "ClearDeadZone": "false"}],
                                                 [{"StartingTime": start, "TerminalTime": end}], "1==1", interval)
        return "%d cleaned samples of %s from %s to %s" % (len(data), point, start, end)

    requests = [
        (vumo, "_VUMO_IP", "vumo server", "the live value of %s" % point, live_value),
        (clean, "_CLEAN_IP", "cleaning service", "cleaned samples of %s" % point, cleaned_samples),
    ]
    had = vars(config).get("_HTTP_TIMEOUT", _Refused)
    config._HTTP_TIMEOUT = HTTP_TIMEOUT
    try:
        for server, setting, kind, asked, request in requests:
            if setting in unusable:
                not_tried(report, server, setting)
                continue
            try:
                report.line(True, "%s: %s" % (server, request()))
            except Exception as error:
                report.line(False, "%s, %s: %s. %s" % (server, asked, first_line(error),
                                                       http_advice(error, setting, kind)))
    finally:
        if had is _Refused:
            del config._HTTP_TIMEOUT
        else:
            config._HTTP_TIMEOUT = had


def run_steps(report):
    if not step_version(report):
        return
    # The folder it runs in first, as for a script there.
    if "" not in sys.path and os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())
    get_data = step_siblings(report)
    if get_data is None:
        return
    unusable = step_settings(report, get_data)
    record = step_sql(report, get_data, unusable)
    step_http(report, get_data, record, unusable)


def main(out=None):
    """Runs every step it can; 0 when all passed, else 1."""
    report = Report(out or sys.stdout)
    run_steps(report)
    if report.failed:
        report.write("%d of the steps above failed.\n" % report.failed)
        return 1
    report.write("get_data is ready: every step passed.\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
