"""The part of Transact-SQL this server understands, turned into SQLite.

A batch is cut into statements (with or without ";"), IF/ELSE and
BEGIN ... END blocks are kept as a small tree, and each plain statement is
rewritten token by token just before it runs, so that values such as
@@TRANCOUNT are those of that moment.
"""

import re


class SqlError(Exception):
    """An error the server reports to the client as an ERROR token."""

    def __init__(self, number, message, severity=16, state=1):
        super().__init__(message)
        self.number = number
        self.message = message
        self.severity = severity
        self.state = state


def syntax_error(near):
    return SqlError(102, "Incorrect syntax near '%s'." % near, 15)


# Tokens ---------------------------------------------------------------------

class Tok:
    __slots__ = ("kind", "text", "value")

    def __init__(self, kind, text, value=None):
        self.kind = kind      # ws, str, nstr, ident, qident, num, var, sysvar, op
        self.text = text      # as written
        self.value = value    # string content, identifier name, ...

    @property
    def upper(self):
        return self.text.upper() if self.kind == "ident" else None

    def __repr__(self):
        return "Tok(%s,%r)" % (self.kind, self.text)


_WORD = re.compile(r"[A-Za-z_#\u0080-\uffff][\w#$@\u0080-\uffff]*")
_NUMBER = re.compile(r"(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|0x[0-9A-Fa-f]*")
_OPS = ("<>", "!=", ">=", "<=", "!<", "!>", "||", "::")


def tokenize(sql):
    out = []
    i = 0
    n = len(sql)
    while i < n:
        c = sql[i]
        if c.isspace():
            j = i
            while j < n and sql[j].isspace():
                j += 1
            out.append(Tok("ws", " "))
            i = j
        elif sql.startswith("--", i):
            j = sql.find("\n", i)
            i = n if j < 0 else j
        elif sql.startswith("/*", i):
            depth = 0
            j = i
            while j < n:
                if sql.startswith("/*", j):
                    depth += 1
                    j += 2
                elif sql.startswith("*/", j):
                    depth -= 1
                    j += 2
                    if depth == 0:
                        break
                else:
                    j += 1
            if depth:
                raise SqlError(113, "Missing end comment mark '*/'.", 15)
            out.append(Tok("ws", " "))
            i = j
        elif c == "'" or (c in "Nn" and i + 1 < n and sql[i + 1] == "'"):
            start = i
            i += 1 if c == "'" else 2
            buf = []
            while True:
                j = sql.find("'", i)
                if j < 0:
                    raise SqlError(105, "Unclosed quotation mark after the character string '%s'."
                                   % sql[start:][:40], 15)
                buf.append(sql[i:j])
                if sql.startswith("''", j):
                    buf.append("'")
                    i = j + 2
                else:
                    i = j + 1
                    break
            out.append(Tok("nstr" if c != "'" else "str", sql[start:i], "".join(buf)))
        elif c == "[":
            start = i
            i += 1
            buf = []
            while True:
                j = sql.find("]", i)
                if j < 0:
                    raise SqlError(105, "Unclosed quotation mark after the character string '%s'."
                                   % sql[start:][:40], 15)
                buf.append(sql[i:j])
                if sql.startswith("]]", j):
                    buf.append("]")
                    i = j + 2
                else:
                    i = j + 1
                    break
            out.append(Tok("qident", sql[start:i], "".join(buf)))
        elif c == '"':
            start = i
            j = sql.find('"', i + 1)
            while j >= 0 and sql.startswith('""', j):
                j = sql.find('"', j + 2)
            if j < 0:
                raise SqlError(105, "Unclosed quotation mark.", 15)
            i = j + 1
            out.append(Tok("qident", sql[start:i], sql[start + 1:j].replace('""', '"')))
        elif sql.startswith("@@", i):
            m = _WORD.match(sql, i + 2)
            if not m:
                raise syntax_error("@@")
            out.append(Tok("sysvar", sql[i:m.end()], m.group().upper()))
            i = m.end()
        elif c == "@":
            m = _WORD.match(sql, i + 1)
            if not m:
                raise syntax_error("@")
            out.append(Tok("var", sql[i:m.end()], m.group()))
            i = m.end()
        elif c.isdigit() or (c == "." and i + 1 < n and sql[i + 1].isdigit()):
            m = _NUMBER.match(sql, i)
            out.append(Tok("num", m.group()))
            i = m.end()
        else:
            m = _WORD.match(sql, i)
            if m:
                out.append(Tok("ident", m.group(), m.group()))
                i = m.end()
                continue
            for op in _OPS:
                if sql.startswith(op, i):
                    out.append(Tok("op", op))
                    i += len(op)
                    break
            else:
                out.append(Tok("op", c))
                i += 1
    return out


# Statements -----------------------------------------------------------------

class Plain:
    def __init__(self, tokens):
        self.tokens = tokens          # whitespace included
        sig = [t for t in tokens if t.kind != "ws"]
        self.sig = sig
        self.keyword = sig[0].upper if sig else None


class If:
    def __init__(self, condition, then, otherwise):
        self.condition = condition
        self.then = then
        self.otherwise = otherwise


class Block:
    def __init__(self, statements):
        self.statements = statements


_ALWAYS_STARTS = {"BEGIN", "COMMIT", "ROLLBACK", "IF", "USE", "PRINT", "DECLARE", "EXEC",
                  "EXECUTE", "TRUNCATE", "SAVE", "RETURN", "ELSE", "END", "CREATE", "DROP",
                  "ALTER"}
_STATEMENT_STARTS = _ALWAYS_STARTS | {"SELECT", "INSERT", "UPDATE", "DELETE", "SET", "WITH"}


class _Parser:
    def __init__(self, tokens):
        self.toks = tokens
        self.pos = 0

    def peek(self):
        """Index of the next significant token, skipping blanks and ';'."""
        i = self.pos
        while i < len(self.toks) and (self.toks[i].kind == "ws" or self.toks[i].text == ";"):
            i += 1
        return i

    def word_at(self, i):
        return self.toks[i].upper if i < len(self.toks) else None

    def statements(self, until_end=False):
        out = []
        while True:
            i = self.peek()
            if i >= len(self.toks):
                if until_end:
                    raise SqlError(102, "Incorrect syntax near the end of the batch: missing END.", 15)
                return out
            w = self.word_at(i)
            if until_end and w == "END":
                self.pos = i + 1
                return out
            if w == "ELSE":
                raise syntax_error("ELSE")
            if w == "END":
                raise syntax_error("END")
            out.append(self.statement())

    def statement(self):
        i = self.peek()
        self.pos = i
        w = self.word_at(i)
        if w == "IF":
            return self.if_statement()
        if w == "BEGIN":
            j = self._next_sig(i + 1)
            nxt = self.word_at(j)
            if nxt not in ("TRAN", "TRANSACTION", "DISTRIBUTED"):
                self.pos = i + 1
                return Block(self.statements(until_end=True))
        return self.plain()

    def _next_sig(self, i):
        while i < len(self.toks) and self.toks[i].kind == "ws":
            i += 1
        return i

    def if_statement(self):
        self.pos += 1
        cond = []
        depth = 0
        while True:
            if self.pos >= len(self.toks):
                raise SqlError(102, "Incorrect syntax near the end of the IF condition.", 15)
            t = self.toks[self.pos]
            if depth == 0 and t.upper in _STATEMENT_STARTS:
                break
            depth += _depth_step(t)
            cond.append(t)
            self.pos += 1
        then = self.statement()
        otherwise = None
        j = self._next_sig(self.pos)
        if self.word_at(j) == "ELSE":
            self.pos = j + 1
            otherwise = self.statement()
        return If(cond, then, otherwise)

    def plain(self):
        toks = self.toks
        start = self.pos
        first = toks[start].upper
        i = start + 1
        depth = 0
        case = 0
        prev = toks[start]
        seen_values = False
        with_main = False
        if first in ("BEGIN", "COMMIT", "ROLLBACK", "SAVE"):
            # TRAN[SACTION] and an optional name; nothing else belongs to them.
            j = self._next_sig(i)
            if self.word_at(j) in ("TRAN", "TRANSACTION", "WORK", "DISTRIBUTED"):
                if self.word_at(j) == "DISTRIBUTED":
                    j = self._next_sig(j + 1)
                i = j + 1
                j = self._next_sig(i)
                if j < len(toks) and (toks[j].kind in ("qident", "var") or
                                      (toks[j].kind == "ident" and toks[j].upper not in _STATEMENT_STARTS)):
                    i = j + 1
            self.pos = i
            return Plain(toks[start:i])
        while i < len(toks):
            t = toks[i]
            if t.kind == "ws":
                i += 1
                continue
            if depth == 0 and t.text == ";":
                break
            w = t.upper
            if depth == 0 and w:
                if w == "CASE":
                    case += 1
                elif w == "END" and case:
                    case -= 1
                elif w == "ELSE" and case:
                    pass
                elif w in ("DROP", "ADD") and first == "ALTER":
                    pass
                elif w in _ALWAYS_STARTS:
                    break
                elif w == "SET" and first not in ("UPDATE", "CREATE", "ALTER"):
                    break
                elif w == "VALUES":
                    seen_values = True
                elif w == "SELECT":
                    if prev.upper in ("UNION", "ALL", "EXCEPT", "INTERSECT") or prev.text == "(":
                        pass
                    elif first == "INSERT" and not seen_values:
                        pass
                    elif first == "WITH" and not with_main:
                        with_main = True
                    else:
                        break
                elif w in ("INSERT", "UPDATE", "DELETE"):
                    if first == "WITH" and not with_main:
                        with_main = True
                    elif first == "CREATE" or prev.upper == "ON":
                        pass
                    else:
                        break
            depth += _depth_step(t)
            if depth < 0:
                raise syntax_error(")")
            prev = t
            i += 1
        self.pos = i
        return Plain(toks[start:i])


def _depth_step(t):
    if t.kind == "op":
        if t.text == "(":
            return 1
        if t.text == ")":
            return -1
    return 0


def parse_batch(sql):
    return _Parser(tokenize(sql)).statements()


# Rewriting into SQLite ------------------------------------------------------

_FUNCTIONS = {
    "ISNULL": "ifnull",
    "LEN": "length",
    "SCOPE_IDENTITY": "last_insert_rowid",
    "CHARINDEX": "charindex",
    "GETDATE": "getdate",
    "GETUTCDATE": "getutcdate",
    "SYSDATETIME": "getdate",
    "NEWID": "newid",
    "DB_NAME": "db_name",
    "OBJECT_ID": "object_id",
    "SUSER_SNAME": "suser_sname",
}
_SIZED_TYPES = {"NVARCHAR", "VARCHAR", "VARBINARY", "NCHAR", "CHAR", "BINARY"}
_HINTS = {"NOLOCK", "READUNCOMMITTED", "ROWLOCK", "UPDLOCK", "HOLDLOCK", "READPAST", "TABLOCK",
          "TABLOCKX", "XLOCK", "PAGLOCK", "NOWAIT", "SERIALIZABLE", "READCOMMITTED",
          "REPEATABLEREAD"}


def quote_ident(name):
    return '"' + name.replace('"', '""') + '"'


def quote_text(value):
    return "'" + value.replace("'", "''") + "'"


def to_sqlite(tokens, context):
    """Rewrite a statement's tokens into SQLite text and a parameter dict.

    `context` gives sysvar(name) -> literal SQL, param(name) -> value (or
    raises KeyError) and database (the current database name).
    """
    toks = _move_top(list(tokens))
    toks = _identity_columns(toks)
    out = []
    params = {}
    i = 0
    n = len(toks)

    def nxt(j):
        while j < n and toks[j].kind == "ws":
            j += 1
        return j

    while i < n:
        t = toks[i]
        k = t.kind
        if k in ("str", "nstr"):
            out.append(quote_text(t.value))
        elif k in ("qident", "ident"):
            name = t.value
            up = name.upper()
            j = nxt(i + 1)
            # Schema and database qualifiers: dbo.t, [dbo].[t], db.dbo.t, db..t
            if j < n and toks[j].text == ".":
                if up == "DBO":
                    i = j + 1
                    continue
                if up == context.database.upper():
                    j2 = nxt(j + 1)
                    if j2 < n and toks[j2].text == ".":
                        i = j2 + 1
                        continue
                    if j2 < n and toks[j2].kind in ("ident", "qident") and toks[j2].value.upper() == "DBO":
                        j3 = nxt(j2 + 1)
                        if j3 < n and toks[j3].text == ".":
                            i = j3 + 1
                            continue
            if k == "qident":
                out.append(quote_ident(name))
            elif j < n and toks[j].text == "(" and up in _FUNCTIONS:
                out.append(_FUNCTIONS[up])
            elif up in _SIZED_TYPES and j < n and toks[j].text == "(":
                j2 = nxt(j + 1)
                j3 = nxt(j2 + 1)
                out.append(name)
                if j2 < n and toks[j2].upper == "MAX" and j3 < n and toks[j3].text == ")":
                    i = j3 + 1
                    continue
            elif up == "WITH" and j < n and toks[j].text == "(" and nxt(j + 1) < n \
                    and toks[nxt(j + 1)].upper in _HINTS:
                depth = 0
                while j < n:
                    depth += _depth_step(toks[j])
                    j += 1
                    if depth == 0:
                        break
                i = j
                continue
            elif up in ("CLUSTERED", "NONCLUSTERED"):
                pass
            else:
                out.append(name)
        elif k == "sysvar":
            out.append(context.sysvar(t.value))
        elif k == "var":
            try:
                value = context.param(t.value)
            except KeyError:
                raise SqlError(137, 'Must declare the scalar variable "%s".' % t.text, 15) from None
            key = "p%d" % len(params)
            params[key] = value
            out.append(":" + key)
        elif k == "ws":
            out.append(" ")
        else:
            out.append(t.text)
        i += 1
    return "".join(out).strip(), params


def _move_top(toks):
    """SELECT [DISTINCT] TOP n ... becomes SELECT [DISTINCT] ... LIMIT n."""
    while True:
        sig = [i for i, t in enumerate(toks) if t.kind != "ws"]
        found = None
        for pos, i in enumerate(sig):
            if toks[i].upper == "TOP":
                before = toks[sig[pos - 1]].upper if pos else None
                if before == "SELECT" or (before in ("DISTINCT", "ALL") and pos >= 2
                                          and toks[sig[pos - 2]].upper == "SELECT"):
                    found = pos
                    break
                if before in ("UPDATE", "DELETE", "INSERT"):
                    raise SqlError(102, "TOP in %s is not supported by this server." % before, 15)
        if found is None:
            return toks
        top = sig[found]
        # The count: a number, or an expression in parentheses.
        pos = found + 1
        if pos >= len(sig):
            raise syntax_error("TOP")
        first = toks[sig[pos]]
        if first.text == "(":
            depth = 0
            end = pos
            while end < len(sig):
                depth += _depth_step(toks[sig[end]])
                if depth == 0:
                    break
                end += 1
            count = toks[sig[pos]:sig[end] + 1]
            pos = end + 1
        elif first.kind in ("num", "var"):
            count = [first]
            pos += 1
        else:
            raise syntax_error(first.text)
        if pos < len(sig) and toks[sig[pos]].upper in ("PERCENT", "WITH"):
            raise SqlError(102, "TOP ... %s is not supported by this server." % toks[sig[pos]].text, 15)
        cut_to = sig[pos] if pos < len(sig) else len(toks)
        # Where this SELECT ends: the ")" closing its level, or the statement's end.
        depth = 0
        end = len(toks)
        for i in range(top, len(toks)):
            depth += _depth_step(toks[i])
            if depth < 0:
                end = i
                break
        tail = [Tok("ws", " "), Tok("ident", "LIMIT", "LIMIT"), Tok("ws", " ")] + count + [Tok("ws", " ")]
        toks = toks[:top] + toks[cut_to:end] + tail + toks[end:]


def _identity_columns(toks):
    """`id INT IDENTITY(1,1) [PRIMARY KEY]` becomes an SQLite autoincrement key."""
    out = list(toks)
    while True:
        sig = [i for i, t in enumerate(out) if t.kind != "ws"]
        at = next((p for p, i in enumerate(sig) if out[i].upper == "IDENTITY"), None)
        if at is None or at == 0:
            return out
        type_tok = sig[at - 1]
        end = at + 1
        if end < len(sig) and out[sig[end]].text == "(":
            while end < len(sig) and out[sig[end]].text != ")":
                end += 1
            end += 1
        # Drop a PRIMARY KEY [CLUSTERED] that follows in the same column definition.
        rest = []
        p = end
        depth = 0
        while p < len(sig):
            t = out[sig[p]]
            if depth == 0 and t.text in (",", ")"):
                break
            depth += _depth_step(t)
            rest.append(sig[p])
            p += 1
        drop = set()
        for q, idx in enumerate(rest):
            if out[idx].upper == "PRIMARY" and q + 1 < len(rest) and out[rest[q + 1]].upper == "KEY":
                drop.update((idx, rest[q + 1]))
        replacement = [Tok("ident", "INTEGER", "INTEGER"), Tok("ws", " "),
                       Tok("ident", "PRIMARY", "PRIMARY"), Tok("ws", " "), Tok("ident", "KEY", "KEY"),
                       Tok("ws", " "), Tok("ident", "AUTOINCREMENT", "AUTOINCREMENT")]
        stop = sig[end] if end < len(sig) else len(out)
        tail = [t for j, t in enumerate(out[stop:], start=stop) if j not in drop]
        out = out[:type_tok] + replacement + tail


def is_read_only(stmt):
    """Whether a plain statement only reads (so it needs no write lock)."""
    k = stmt.keyword
    if k == "SELECT":
        return not any(t.upper == "INTO" for t in stmt.sig)
    if k == "WITH":
        return not any(t.upper in ("INSERT", "UPDATE", "DELETE") for t in stmt.sig)
    return k in ("PRAGMA", "EXPLAIN", "VALUES")
