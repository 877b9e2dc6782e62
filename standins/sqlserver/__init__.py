"""A stand-in for the plant's SQL Server, for tests and the demo.

It speaks the tabular data stream (versions 7.0 to 7.4) on a loopback
address and keeps every database in an SQLite file of its own
(``<data_dir>/<name>.sqlite3``), so the real ``pymssql`` (FreeTDS) and
``python-tds`` drivers can talk to it unchanged.

Address form: ``pymssql.connect(host=...)`` takes the port inside the host
text as ``"HOST:PORT"``, e.g. ``"127.0.0.1:14330"``; this is what
``SqlServerStandIn.address`` gives.  pymssql 2.4 appends ``":1433"`` to any
host without a colon, so ``"127.0.0.1,14330"`` becomes
``"127.0.0.1,14330:1433"`` and the connection fails.

What pymssql 2.4 sends: on connect a pre-login and a login record (TDS 7.4
unless asked otherwise, the database named in it), then one batch of SET
options (ARITHABORT, CONCAT_NULL_YIELDS_NULL, ANSI_*, CURSOR_CLOSE_ON_COMMIT,
QUOTED_IDENTIFIER, TEXTSIZE 2147483647) followed by an attention, then
"use [db]" and "BEGIN TRAN".  ``execute(sql, params)`` sends one batch with
the parameters already written into the text (text as N'...' with quotes
doubled, numbers as digits, None as NULL).  ``commit()`` sends
"COMMIT TRAN" then "BEGIN TRAN"; ``rollback()`` "ROLLBACK TRAN" then
"BEGIN TRAN"; ``close()`` just closes the socket.  python-tds sends
parameterised queries as sp_executesql RPC calls and its transactions as
transaction manager requests.

Use::

    srv = SqlServerStandIn(host="127.0.0.1", port=0, data_dir=d,
                           user="sa", password=pw).start()
    srv.seed()                      # database "alert", table model_cfg
    pymssql.connect(host=srv.address, user="sa", password=pw,
                    database="alert", charset="utf8")
    srv.drop_connections()          # cut all sessions, rolling them back
    srv.set_stall("login")          # accept, then never answer (a hung server)
    srv.set_stall("batch", "model_cfg")  # never answer batches naming model_cfg
    srv.clear_stall()               # answer again, closing the stalled sessions
    srv.stop()

Command line (the password is read from an environment variable)::

    python -m standins.sqlserver --host 127.0.0.1 --port 14330 --data DIR \\
        --user sa --password-env SQL_PASSWORD --seed

What it understands:

* pre-login without encryption, login checked against its own user and
  password (error 18456 otherwise), the database named at login (error
  4060 for one that does not exist; "master" always exists);
* SQL batches, cut into statements with or without ";": SET options
  (NOCOUNT, TEXTSIZE and IMPLICIT_TRANSACTIONS have an effect, the rest are
  accepted), BEGIN/COMMIT/ROLLBACK TRAN[SACTION], IF ... [ELSE ...],
  BEGIN ... END, USE, PRINT, CREATE/DROP DATABASE, TRUNCATE TABLE, and
  SELECT/INSERT/UPDATE/DELETE/CREATE/DROP/ALTER run by SQLite after
  rewriting N'...' literals, [bracketed] names, dbo. and db.dbo.
  qualifiers, TOP n, (MAX) sizes, IDENTITY columns, table hints, @@TRANCOUNT
  and the other usual @@ values, and ISNULL, LEN, GETDATE, SCOPE_IDENTITY,
  NEWID, DB_NAME, OBJECT_ID, CHARINDEX;
* RPC calls of sp_executesql (python-tds sends its parameterised queries so;
  pymssql puts parameters into the batch text itself) and the transaction
  manager requests that python-tds uses;
* results: whole numbers as INT, or BIGINT when a value needs it; reals as
  FLOAT; text as NVARCHAR(4000), or NVARCHAR(MAX) when a value is longer than
  4,000 characters (NTEXT for clients older than 7.2); blobs as VARBINARY;
  NULL; row counts in DONE tokens;
* SQLite errors as SQL Server's numbers (102 syntax, 207 column, 208 table,
  515, 547, 2627, 2714, 1222 lock time-out, 50000 anything else), so the
  drivers raise the exception classes they would.

Transactions: a session's transaction takes SQLite's write lock at its first
change and holds it to COMMIT or ROLLBACK; other sessions wait for it up to
`lock_timeout` seconds and then get error 1222.  Readers never wait: they
see the last committed data, as SQL Server does with
READ_COMMITTED_SNAPSHOT.  A session that ends, or is cut, rolls back what it
left uncommitted.

Not there: variables and DECLARE, stored procedures, savepoints, "+" as
text concatenation, CONVERT, case-insensitive comparison of text (SQLite
compares exactly), dates as anything but text.  Text compared with a number
column matches when it holds that number and otherwise matches nothing,
where SQL Server would fail with conversion error 245.  Column types are
chosen from the values sent, not from the declared column types.  TEXTSIZE
is remembered but does not cut long text.  The first error ends the batch.
"""

from .server import SqlServerStandIn, database_path, load_models, seed

__all__ = ["SqlServerStandIn", "database_path", "load_models", "seed"]
