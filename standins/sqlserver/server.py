"""Listener, sessions and the SQLite store behind them."""

import collections
import datetime
import hmac
import itertools
import os
import re
import socket
import sqlite3
import struct
import threading
import uuid

from ..loopback import bind_loopback
from . import tds
from .tsql import Block, If, Plain, SqlError, is_read_only, parse_batch, quote_text, syntax_error, to_sqlite, tokenize

VERSION_TEXT = ("Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64)\n"
                "\tStand-in on SQLite %s" % sqlite3.sqlite_version)
_DB_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_@#$-]{0,127}$")
_ALWAYS_THERE = ("master",)


def database_path(data_dir, name):
    return os.path.join(data_dir, name.lower() + ".sqlite3")


def open_sqlite(path, timeout):
    conn = sqlite3.connect(path, timeout=timeout, isolation_level=None, check_same_thread=False)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    conn.execute("PRAGMA foreign_keys=ON")
    return conn


def _translate_sqlite_error(exc):
    text = str(exc)
    m = re.match(r"no such table: (?:\w+\.)?(.+)", text)
    if m:
        return SqlError(208, "Invalid object name '%s'." % m.group(1))
    m = re.match(r"no such column: (.+)", text)
    if m:
        return SqlError(207, "Invalid column name '%s'." % m.group(1))
    m = re.match(r"near \"(.*)\": syntax error", text)
    if m:
        return SqlError(102, "Incorrect syntax near '%s'." % m.group(1), 15)
    if "syntax error" in text or "incomplete input" in text:
        return SqlError(102, "Incorrect syntax: %s." % text, 15)
    m = re.match(r"NOT NULL constraint failed: (\w+)\.(\w+)", text)
    if m:
        return SqlError(515, "Cannot insert the value NULL into column '%s', table '%s'; "
                        "column does not allow nulls. INSERT fails." % (m.group(2), m.group(1)))
    if text.startswith("UNIQUE constraint failed"):
        return SqlError(2627, "Violation of UNIQUE KEY constraint. Cannot insert duplicate key (%s)."
                        % text.split(": ", 1)[-1], 14)
    if "FOREIGN KEY constraint failed" in text:
        return SqlError(547, "The statement conflicted with a FOREIGN KEY constraint.")
    m = re.match(r"table (\S+) already exists", text)
    if m:
        return SqlError(2714, "There is already an object named '%s' in the database." % m.group(1))
    m = re.match(r"no such function: (\w+)", text)
    if m:
        return SqlError(195, "'%s' is not a recognized built-in function name." % m.group(1), 15)
    if "database is locked" in text or "database table is locked" in text:
        return SqlError(1222, "Lock request time out period exceeded.")
    return SqlError(50000, text)


class _Context:
    """What a statement being rewritten may ask of its session."""

    def __init__(self, session, params):
        self.session = session
        self.params = params
        self.database = session.database

    def sysvar(self, name):
        s = self.session
        values = {
            "TRANCOUNT": str(s.trancount),
            "SPID": str(s.spid),
            "ROWCOUNT": str(s.rowcount),
            "IDENTITY": "last_insert_rowid()",
            "ERROR": "0",
            "VERSION": quote_text(VERSION_TEXT),
            "SERVERNAME": quote_text("STANDIN"),
            "SERVICENAME": quote_text("MSSQLSERVER"),
            "LANGUAGE": quote_text("us_english"),
            "MAX_PRECISION": "38",
            "TEXTSIZE": str(s.textsize),
            "OPTIONS": "0",
            "LOCK_TIMEOUT": "-1",
            "MICROSOFTVERSION": str(0x0F0007D0),
        }
        if name not in values:
            raise SqlError(137, 'Must declare the scalar variable "@@%s".' % name, 15)
        return values[name]

    def param(self, name):
        return self.params[name.upper()]


class Session(threading.Thread):
    def __init__(self, server, sock, spid):
        super().__init__(name="sqlserver-standin-session-%d" % spid, daemon=True)
        self.server = server
        self.sock = sock
        self.spid = spid
        self.version = tds.TDS74
        self.packet_size = 4096
        self.database = None
        self.dbs = {}
        self.trancount = 0
        self.rowcount = 0
        self.nocount = False
        self.implicit = False
        self.textsize = 2147483647
        self.descriptor = b"\x00" * 8
        self._descriptors = itertools.count(1)
        self._last_done = None
        self._done_token = tds.TOKEN_DONE

    # Life cycle ---------------------------------------------------------

    def run(self):
        try:
            if self.server._stalls("login"):
                self.server._release.wait()
            elif self.handshake():
                self.serve()
        except (OSError, tds.ProtocolError, struct.error):
            pass
        finally:
            self.discard()
            self.server._forget(self)

    def discard(self):
        """End of the session: what it left uncommitted is rolled back."""
        for conn in self.dbs.values():
            try:
                if conn.in_transaction:
                    conn.rollback()
                conn.close()
            except sqlite3.Error:
                pass
        self.dbs.clear()
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, payload):
        self.sock.sendall(tds.split_packets(tds.REPLY, payload, self.packet_size))

    def handshake(self):
        msg = tds.read_message(self.sock)
        if msg is None:
            return False
        kind, payload = msg
        if kind == tds.PRELOGIN:
            self.send(tds.prelogin_reply())
            msg = tds.read_message(self.sock)
            if msg is None:
                return False
            kind, payload = msg
        if kind != tds.LOGIN7:
            raise tds.ProtocolError("expected a login record, got packet type %d" % kind)
        login = tds.parse_login7(payload)
        self.version = tds.negotiate_version(login["version"])
        w = tds.TokenWriter(self.version)
        server = self.server
        user_ok = login["user"].lower() == server.user.lower()
        password_ok = hmac.compare_digest(login["password"].encode("utf-8"),
                                          server.password.encode("utf-8"))
        if not (user_ok and password_ok):
            w.message(18456, "Login failed for user '%s'." % login["user"], 14, state=1)
            w.done(tds.DONE_ERROR)
            self.send(w.bytes())
            return False
        database = login["database"] or "master"
        if not server.database_exists(database):
            w.message(4060, 'Cannot open database "%s" requested by the login. The login failed.'
                      % database, 11, state=1)
            w.message(18456, "Login failed for user '%s'." % login["user"], 14, state=1)
            w.done(tds.DONE_ERROR)
            self.send(w.bytes())
            return False
        self.use(database.lower(), w, old="master")
        if self.version >= tds.TDS71:
            w.envchange(tds.ENV_COLLATION, tds.COLLATION, b"")
        w.envchange(tds.ENV_LANGUAGE, "us_english", "")
        w.message(5703, "Changed language setting to us_english.", 0, error=False)
        w.loginack()
        asked = login["packet_size"] or 4096
        self.packet_size = max(512, min(asked, 32767))
        w.envchange(tds.ENV_PACKETSIZE, str(self.packet_size), str(self.packet_size))
        w.done(tds.DONE_FINAL)
        self.send(w.bytes())
        return True

    def serve(self):
        while True:
            msg = tds.read_message(self.sock)
            if msg is None:
                return
            kind, payload = msg
            w = tds.TokenWriter(self.version)
            self._last_done = None
            self._done_token = tds.TOKEN_DONE
            if kind == tds.SQL_BATCH:
                text = tds.from_ucs2(tds.skip_all_headers(payload, self.version))
                self.server._record(self.spid, "batch", text)
                if self.server._stalls("batch", text):
                    self.server._release.wait()
                    return
                self.batch(text, {}, w)
            elif kind == tds.RPC:
                self.rpc(payload, w)
            elif kind == tds.TRANSACTION_MANAGER:
                self.transaction_request(payload, w)
            elif kind == tds.ATTENTION:
                self.server._record(self.spid, "attention", "")
                w.done(tds.DONE_ATTN)
            else:
                raise tds.ProtocolError("unexpected packet type %d" % kind)
            self.send(w.bytes())

    # Replies ------------------------------------------------------------

    def done(self, w, status=0, count=0):
        self._last_done = len(w.buf)
        if count is not None and not self.nocount:
            status |= tds.DONE_COUNT
        else:
            count = 0
        if self.trancount:
            status |= tds.DONE_INXACT
        w.done(status | tds.DONE_MORE, count, token=self._done_token)

    def finish(self, w, error=False):
        """Close a reply: the last DONE loses its MORE flag."""
        if error:
            status = tds.DONE_ERROR | (tds.DONE_INXACT if self.trancount else 0)
            w.done(status, 0, token=self._done_token)
        elif self._last_done is None:
            w.done(tds.DONE_FINAL, token=self._done_token)
        else:
            w.buf[self._last_done + 1] &= ~tds.DONE_MORE

    def error(self, w, exc):
        w.message(exc.number, exc.message, exc.severity, state=exc.state)

    # Requests -----------------------------------------------------------

    def batch(self, text, params, w, final=True):
        try:
            for stmt in parse_batch(text):
                self.execute(stmt, params, w)
        except SqlError as exc:
            self.error(w, exc)
            if final:
                self.finish(w, error=True)
            return False
        if final:
            self.finish(w)
        return True

    def rpc(self, payload, w):
        calls = tds.parse_rpc(payload, self.version)
        for index, (proc, params) in enumerate(calls):
            last = index == len(calls) - 1
            self.server._record(self.spid, "rpc", "%s %r" % (proc, params))
            self._done_token = tds.TOKEN_DONEINPROC
            self._last_done = None
            ok = True
            if proc.lower() in ("sp_executesql", "dbo.sp_executesql", "sys.sp_executesql"):
                ok = self.executesql(params, w)
            else:
                self.error(w, SqlError(2812, "Could not find stored procedure '%s'." % proc, 16, 62))
                ok = False
            w.return_status(0 if ok else 1)
            status = (0 if last else tds.DONE_MORE) | (0 if ok else tds.DONE_ERROR)
            w.done(status, 0, token=tds.TOKEN_DONEPROC)

    def executesql(self, params, w):
        if not params or not isinstance(params[0][1], str):
            self.error(w, SqlError(214, "Procedure expects parameter '@statement' of type "
                                        "'ntext/nchar/nvarchar'.", 16, 2))
            return False
        statement = params[0][1]
        values = {}
        rest = params[1:]
        if rest and not rest[0][0] or (rest and rest[0][0].lower() == "@params"):
            declared = rest[0][1] or ""
            rest = rest[1:]
            names = re.findall(r"@(\w+)", declared)
        else:
            names = []
        for pos, (name, value) in enumerate(rest):
            key = name.lstrip("@") if name else (names[pos] if pos < len(names) else "")
            values[key.upper()] = value
        ok = self.batch(statement, values, w, final=False)
        return ok

    def transaction_request(self, payload, w):
        kind, begin_after = tds.parse_transaction_request(payload, self.version)
        self.server._record(self.spid, "transaction", kind + (" and begin" if begin_after else ""))
        try:
            if kind == "begin":
                self.begin(w)
            elif kind == "commit":
                self.commit(w)
            elif kind == "rollback":
                self.rollback(w)
            else:
                raise SqlError(628, "This transaction request is not supported by this server.")
            if begin_after:
                self.begin(w)
        except SqlError as exc:
            self.error(w, exc)
            w.done(tds.DONE_ERROR)
            return
        w.done(tds.DONE_FINAL)

    # Statements ---------------------------------------------------------

    def execute(self, stmt, params, w):
        if isinstance(stmt, Block):
            for inner in stmt.statements:
                self.execute(inner, params, w)
        elif isinstance(stmt, If):
            if not stmt.condition:
                raise syntax_error("IF")
            sql, values = to_sqlite(stmt.condition, _Context(self, params))
            try:
                truth = self.conn.execute("SELECT CASE WHEN (%s) THEN 1 ELSE 0 END" % sql,
                                          values).fetchone()[0]
            except sqlite3.Error as exc:
                raise _translate_sqlite_error(exc) from exc
            if truth:
                self.execute(stmt.then, params, w)
            elif stmt.otherwise is not None:
                self.execute(stmt.otherwise, params, w)
        else:
            self.plain(stmt, params, w)

    @property
    def conn(self):
        return self.dbs[self.database]

    def plain(self, st, params, w):
        k = st.keyword
        words = [t.upper for t in st.sig]
        second = words[1] if len(words) > 1 else None
        if k is None:
            return
        if k == "SET":
            self.set_option(st)
            self.done(w, count=None)
        elif k == "BEGIN":
            self.begin(w)
            self.done(w, count=None)
        elif k == "COMMIT":
            self.commit(w)
            self.done(w, count=None)
        elif k == "ROLLBACK":
            if len(st.sig) > 2 and st.sig[2].kind != "ws" and second in ("TRAN", "TRANSACTION"):
                raise SqlError(6401, "Rolling back to a savepoint is not supported by this server.")
            self.rollback(w)
            self.done(w, count=None)
        elif k == "USE":
            if len(st.sig) != 2 or st.sig[1].kind not in ("ident", "qident"):
                raise syntax_error("USE")
            name = st.sig[1].value
            if not self.server.database_exists(name):
                raise SqlError(911, "Database '%s' does not exist. Make sure that the name is "
                                    "entered correctly." % name, 16)
            self.use(name.lower(), w)
            self.done(w, count=None)
        elif k == "PRINT":
            sql, values = self._print_expr(st, params)
            try:
                text = self.conn.execute("SELECT " + sql, values).fetchone()[0]
            except sqlite3.Error as exc:
                raise _translate_sqlite_error(exc) from exc
            w.message(0, "" if text is None else str(text), 0, error=False)
            self.done(w, count=None)
        elif k in ("CREATE", "DROP") and second == "DATABASE":
            self.database_ddl(k, st)
            self.done(w, count=None)
        elif k in ("DECLARE", "SAVE", "RETURN"):
            raise SqlError(102, "%s is not supported by this server." % k, 15)
        elif k in ("EXEC", "EXECUTE"):
            name = st.sig[1].value if len(st.sig) > 1 else ""
            raise SqlError(2812, "Could not find stored procedure '%s'." % name, 16, 62)
        elif k == "TRUNCATE":
            if second != "TABLE" or len(st.sig) < 3:
                raise syntax_error("TRUNCATE")
            rewritten = Plain(tokenize("DELETE FROM ") + st.tokens[st.tokens.index(st.sig[2]):])
            self.sqlite_statement(rewritten, params, w, counted=False)
        else:
            self.sqlite_statement(st, params, w)

    def _print_expr(self, st, params):
        start = st.tokens.index(st.sig[0]) + 1
        return to_sqlite(st.tokens[start:], _Context(self, params))

    def sqlite_statement(self, st, params, w, counted=True):
        sql, values = to_sqlite(st.tokens, _Context(self, params))
        if self.implicit and self.trancount == 0:
            self.begin(w)
        conn = self.conn
        try:
            if not is_read_only(st) and self.trancount > 0 and not conn.in_transaction:
                conn.execute("BEGIN IMMEDIATE")
            cur = conn.execute(sql, values)
            if cur.description:
                names = [d[0] if d[0] is not None else "" for d in cur.description]
                rows = cur.fetchall()
                columns = [tds.Column.for_values([r[i] for r in rows]) for i in range(len(names))]
                w.result_set(names, columns, rows)
                self.rowcount = len(rows)
                self.done(w, count=len(rows))
            else:
                rc = cur.rowcount
                self.rowcount = max(rc, 0)
                dml = st.keyword in ("INSERT", "UPDATE", "DELETE", "WITH")
                self.done(w, count=rc if (dml and counted and rc >= 0) else None)
        except sqlite3.Error as exc:
            raise _translate_sqlite_error(exc) from exc

    def set_option(self, st):
        sig = st.sig
        if len(sig) < 2:
            raise syntax_error("SET")
        if sig[1].kind == "var":
            raise SqlError(102, "Variables are not supported by this server.", 15)
        option = sig[1].upper
        value = sig[2].text.upper() if len(sig) > 2 else ""
        if option == "NOCOUNT":
            self.nocount = value == "ON"
        elif option == "IMPLICIT_TRANSACTIONS":
            self.implicit = value == "ON"
        elif option == "TEXTSIZE":
            try:
                self.textsize = int(sig[2].text)
            except (IndexError, ValueError):
                raise syntax_error("TEXTSIZE") from None
        # Other options (ANSI_*, ARITHABORT, QUOTED_IDENTIFIER, DATEFORMAT,
        # TRANSACTION ISOLATION LEVEL, LOCK_TIMEOUT, ...) are accepted as they are.

    # Transactions -------------------------------------------------------

    def begin(self, w):
        self.trancount += 1
        if self.trancount == 1:
            self.descriptor = struct.pack("<Q", (self.spid << 32) | next(self._descriptors))
            if self.version >= tds.TDS72:
                w.envchange(tds.ENV_BEGIN_TRAN, self.descriptor, b"")

    def commit(self, w):
        if self.trancount == 0:
            raise SqlError(3902, "The COMMIT TRANSACTION request has no corresponding "
                                 "BEGIN TRANSACTION.")
        self.trancount -= 1
        if self.trancount == 0:
            try:
                for conn in self.dbs.values():
                    if conn.in_transaction:
                        conn.commit()
            except sqlite3.Error as exc:
                raise _translate_sqlite_error(exc) from exc
            self._ended(w, tds.ENV_COMMIT_TRAN)

    def rollback(self, w):
        if self.trancount == 0:
            raise SqlError(3903, "The ROLLBACK TRANSACTION request has no corresponding "
                                 "BEGIN TRANSACTION.")
        self.trancount = 0
        for conn in self.dbs.values():
            if conn.in_transaction:
                conn.rollback()
        self._ended(w, tds.ENV_ROLLBACK_TRAN)

    def _ended(self, w, kind):
        if self.version >= tds.TDS72:
            w.envchange(kind, b"", self.descriptor)
        self.descriptor = b"\x00" * 8

    # Databases ----------------------------------------------------------

    def use(self, name, w, old=None):
        if name not in self.dbs:
            conn = open_sqlite(database_path(self.server.data_dir, name), self.server.lock_timeout)
            self._functions(conn, name)
            self.dbs[name] = conn
        previous = old if old is not None else self.database
        self.database = name
        w.envchange(tds.ENV_DATABASE, name, previous or "")
        w.message(5701, "Changed database context to '%s'." % name, 0, error=False)

    def _functions(self, conn, name):
        now = datetime.datetime.now
        conn.create_function("getdate", 0, lambda: now().isoformat(sep=" ", timespec="milliseconds"))
        conn.create_function("getutcdate", 0, lambda: datetime.datetime.utcnow().isoformat(
            sep=" ", timespec="milliseconds"))
        conn.create_function("newid", 0, lambda: str(uuid.uuid4()).upper())
        conn.create_function("db_name", 0, lambda: name)
        conn.create_function("suser_sname", 0, lambda: self.server.user)

        def charindex(needle, haystack, start=1):
            if needle is None or haystack is None:
                return None
            return str(haystack).find(str(needle), max(int(start), 1) - 1) + 1

        conn.create_function("charindex", 2, charindex)
        conn.create_function("charindex", 3, charindex)

        def object_id(obj):
            if obj is None:
                return None
            bare = str(obj).split(".")[-1].strip("[]")
            row = conn.execute("SELECT rowid FROM sqlite_master WHERE lower(name) = lower(?)",
                               (bare,)).fetchone()
            return row[0] if row else None

        conn.create_function("object_id", 1, object_id)

    def database_ddl(self, verb, st):
        if len(st.sig) != 3 or st.sig[2].kind not in ("ident", "qident"):
            raise syntax_error(verb)
        name = st.sig[2].value
        if not _DB_NAME.match(name):
            raise SqlError(102, "Incorrect database name '%s'." % name, 15)
        exists = self.server.database_exists(name)
        if verb == "CREATE":
            if exists:
                raise SqlError(1801, "Database '%s' already exists. Choose a different "
                                     "database name." % name)
            open_sqlite(database_path(self.server.data_dir, name), 1).close()
        else:
            if not exists or name.lower() in _ALWAYS_THERE:
                raise SqlError(3701, "Cannot drop the database '%s', because it does not exist "
                                     "or you do not have permission." % name, 11)
            if name.lower() == self.database:
                raise SqlError(3702, "Cannot drop database \"%s\" because it is currently in use."
                               % name)
            conn = self.dbs.pop(name.lower(), None)
            if conn is not None:
                conn.close()
            for suffix in ("", "-wal", "-shm"):
                try:
                    os.remove(database_path(self.server.data_dir, name) + suffix)
                except FileNotFoundError:
                    pass


class SqlServerStandIn:
    """A loopback server speaking enough of the SQL Server protocol for pymssql.

    See the package docstring for what it understands. With `host` None it
    listens on a free random 127.x.y.z.
    """

    def __init__(self, host="127.0.0.1", port=0, data_dir=None, user="sa", password="",
                 lock_timeout=10.0):
        self.host = host
        self.port = port
        self.data_dir = data_dir
        self.user = user
        self.password = password
        self.lock_timeout = lock_timeout
        self.requests = collections.deque(maxlen=2000)
        self._listener = None
        self._thread = None
        self._stopping = threading.Event()
        self._sessions = set()
        self._lock = threading.Lock()
        self._spids = itertools.count(51)
        self._stall = None
        self._release = threading.Event()

    # Set-up -------------------------------------------------------------

    @property
    def address(self):
        """The text to give pymssql as `host=`: "HOST:PORT"."""
        if self._listener is None:
            raise RuntimeError("the server is not started")
        return "%s:%d" % (self.host, self.port)

    def start(self):
        if self.data_dir is None:
            import tempfile
            self.data_dir = tempfile.mkdtemp(prefix="sqlserver-standin-")
        os.makedirs(self.data_dir, exist_ok=True)
        listener = bind_loopback(self._listen, self.host)
        listener.settimeout(0.2)
        if self.host is None:
            self.host = listener.getsockname()[0]
        self.port = listener.getsockname()[1]
        self._listener = listener
        self._stopping.clear()
        self._thread = threading.Thread(target=self._accept_loop, daemon=True,
                                        name="sqlserver-standin-listener")
        self._thread.start()
        return self

    def _listen(self, host):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((host, self.port))
            listener.listen(64)
        except OSError:
            listener.close()
            raise
        return listener

    def stop(self):
        self._stopping.set()
        self._release.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        if self._listener is not None:
            self._listener.close()
        self.drop_connections()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def seed(self, models_path=None):
        seed(self.data_dir, models_path)

    # Stalls -------------------------------------------------------------

    def set_stall(self, at="login", containing=""):
        """Leave requests unanswered, as a server that hangs does, until
        :meth:`clear_stall` or :meth:`stop`.

        at="login": every new connection is accepted and then never answered,
        not even its pre-login; the client's packets stay unread.
        at="batch": logins are answered, and so is every SQL batch except
        those whose text holds `containing`, which are never answered.
        """
        if at not in ("login", "batch"):
            raise ValueError("at must be 'login' or 'batch'")
        with self._lock:
            self._release.clear()
            self._stall = (at, containing)

    def clear_stall(self):
        """Answer again; the sessions left waiting are closed unanswered."""
        with self._lock:
            self._stall = None
        self._release.set()

    def _stalls(self, at, text=""):
        with self._lock:
            return self._stall is not None and self._stall[0] == at and self._stall[1] in text

    # Sessions -----------------------------------------------------------

    @property
    def session_count(self):
        with self._lock:
            return len(self._sessions)

    def drop_connections(self):
        """Cut every live session at once, as a network failure would.

        Returns when each of them has rolled back what it left uncommitted.
        """
        with self._lock:
            sessions = list(self._sessions)
        for s in sessions:
            try:
                s.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for s in sessions:
            s.join(self.lock_timeout + 5)

    def database_exists(self, name):
        if not _DB_NAME.match(name or ""):
            return False
        return name.lower() in _ALWAYS_THERE or os.path.exists(database_path(self.data_dir, name))

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            session = Session(self, sock, next(self._spids))
            with self._lock:
                self._sessions.add(session)
            session.start()

    def _forget(self, session):
        with self._lock:
            self._sessions.discard(session)

    def _record(self, spid, kind, text):
        self.requests.append((spid, kind, text))


def load_models(models_path=None):
    import json
    path = models_path or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                       "models.json")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def seed(data_dir, models_path=None):
    """Create (or refresh) the database "alert" with its table model_cfg."""
    import json
    os.makedirs(data_dir, exist_ok=True)
    models = load_models(models_path)
    conn = open_sqlite(database_path(data_dir, "alert"), 10)
    try:
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("CREATE TABLE IF NOT EXISTS model_cfg (model_id INT, model_info NVARCHAR)")
        for m in models:
            conn.execute("DELETE FROM model_cfg WHERE model_id = ?", (m["model_id"],))
            conn.execute("INSERT INTO model_cfg (model_id, model_info) VALUES (?, ?)",
                         (m["model_id"], json.dumps(m["model_info"], ensure_ascii=False)))
        conn.execute("COMMIT")
    finally:
        conn.close()
    return [m["model_id"] for m in models]
