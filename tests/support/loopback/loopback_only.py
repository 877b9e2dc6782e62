"""The test session's refusal of every connection outside the machine.

`install()` makes this interpreter refuse, before anything is sent, a
socket connection or datagram to an address outside 127.0.0.0/8 and ::1,
and a pymssql login to a host that is not one of them: the refused call
raises `OutsideLoopback`, naming the address, and the refusal is kept
(`refused()`, and a line in the file named by GET_DATA_TEST_REFUSALS when
that is set), so that the test fails even where the code under test
swallows the error. A name other than "localhost" is refused too: looking
it up would ask a name server.

One exception: the package index that pip is set to use (the tests build
wheels and fresh environments from it), on ports 80 and 443 of the
addresses its host names had when the session began, which the session
passes on in GET_DATA_TEST_PACKAGE_INDEX ("address port,...";
`package_index()` finds them).

A name is looked up only where the system answers it itself (in
/etc/hosts, and the index's hosts): any other lookup would ask a name
server, outside the machine, so it fails at once as a name that does not
resolve (`LookupRefused`, a socket.gaierror), which is all that a test of
a host in .invalid expects.

On CPython 3.8 and later an audit hook sees every connect, sendto and
sendmsg and every name lookup of the socket module; on 3.6 and 3.7 the methods of socket.socket
are wrapped instead. pymssql logs in through FreeTDS, below the socket
module, so its `connect` is wrapped where pymssql is imported.

The folder of this file also holds a sitecustomize.py, which installs it in
every interpreter that has the folder on PYTHONPATH: the tests' conftest
puts it there for the session and its subprocesses.
"""

import ipaddress
import os
import re
import socket
import sys

__all__ = ["LookupRefused", "OutsideLoopback", "install", "refused", "guard_pymssql"]

REFUSALS = "GET_DATA_TEST_REFUSALS"
PACKAGE_INDEX = "GET_DATA_TEST_PACKAGE_INDEX"
PIP_FILES = ["/etc/pip.conf", "/etc/xdg/pip/pip.conf", "~/.config/pip/pip.conf", "~/.pip/pip.conf"]

_refused = []
_installed = []


class OutsideLoopback(Exception):
    """A connection outside the loopback range, refused before it was made."""


class LookupRefused(socket.gaierror):
    """A name that only a name server could answer, not asked: to the code
    under test it is a name that does not resolve, as it would be at a
    plant for a host in .invalid."""


def refused():
    """The refusals of this interpreter so far, one text each."""
    return list(_refused)


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.split("%", 1)[0]).is_loopback
    except ValueError:
        return False


def _refuse(what, address):
    text = "%s to %s refused: the tests reach no address outside 127.0.0.0/8 and ::1" % (what, address)
    _refused.append(text)
    path = os.environ.get(REFUSALS)
    if path:
        try:
            with open(path, "a") as out:
                out.write(text + "\n")
        except OSError:
            pass
    raise OutsideLoopback(text)


def index_hosts():
    """PyPI's hosts and those of every http(s) URL in pip's settings (its
    configuration files and PIP_* variables)."""
    texts = [value for key, value in os.environ.items() if key.startswith("PIP_")]
    for path in PIP_FILES + ([os.environ["PIP_CONFIG_FILE"]] if os.environ.get("PIP_CONFIG_FILE") else []):
        try:
            with open(os.path.expanduser(path)) as lines:
                texts.append(lines.read())
        except OSError:
            pass
    hosts = {"pypi.org", "files.pythonhosted.org"}
    hosts.update(re.findall(r"https?://(?:[^/@\s]*@)?([A-Za-z0-9.-]+)", "\n".join(texts)))
    return {host.lower() for host in hosts}


def package_index():
    """The text for GET_DATA_TEST_PACKAGE_INDEX: the addresses of the index
    hosts, with ports 80 and 443."""
    found = set()
    for host in sorted(index_hosts()):
        try:
            for entry in socket.getaddrinfo(host, 443, proto=socket.IPPROTO_TCP):
                found.add(entry[4][0])
        except OSError:
            pass
    return ",".join("%s %d" % (address, port) for address in sorted(found) for port in (80, 443))


def _index_addresses():
    return {tuple(entry.rsplit(" ", 1)) for entry in os.environ.get(PACKAGE_INDEX, "").split(",") if " " in entry}


def _check(what, family, address):
    if family not in (socket.AF_INET, socket.AF_INET6) or not isinstance(address, tuple) or not address:
        return
    host = address[0]
    if isinstance(host, bytes):
        host = host.decode("ascii", "replace")
    if len(address) > 1 and (str(host), str(address[1])) in _index_addresses():
        return
    if not _is_loopback(str(host)):
        _refuse(what, "%s port %s" % (host, address[1] if len(address) > 1 else "?"))


def _literal(host):
    try:
        ipaddress.ip_address(host.strip("[]").split("%", 1)[0])
        return True
    except ValueError:
        return False


def _local_names():
    """The names of /etc/hosts, which the system answers itself."""
    if _names:
        return _names[0]
    names = {"localhost"}
    try:
        with open("/etc/hosts") as lines:
            for line in lines:
                names.update(name.lower() for name in line.split("#", 1)[0].split()[1:])
    except OSError:
        pass
    names.update(index_hosts())
    _names.append(names)
    return names


_names = []


def _check_lookup(host, reverse=False):
    if host is None:
        return
    if isinstance(host, bytes):
        host = host.decode("ascii", "replace")
    host = str(host)
    if reverse:
        allowed = not _literal(host) and host.lower() in _local_names() or _literal(host) and _is_loopback(
            host.strip("[]"))
    else:
        allowed = host == "" or _literal(host) or host.lower().rstrip(".") in _local_names()
    if not allowed:
        raise LookupRefused(socket.EAI_NONAME, "%r was not looked up: the tests ask no name server, which lies "
                                               "outside the machine" % host)


def _audit(event, args):
    if event in ("socket.getaddrinfo", "socket.gethostbyname", "socket.gethostbyname_ex"):
        _check_lookup(args[0])
    elif event == "socket.gethostbyaddr":
        _check_lookup(args[0], reverse=True)

    if event == "socket.connect":
        _check("a connection", args[0].family, args[1])
    elif event in ("socket.sendto", "socket.sendmsg") and args[1] is not None:
        _check("a datagram", args[0].family, args[1])


def _wrap_socket_methods():
    cls = socket.socket
    connect, connect_ex, sendto = cls.connect, cls.connect_ex, cls.sendto

    def guarded_connect(self, address):
        _check("a connection", self.family, address)
        return connect(self, address)

    def guarded_connect_ex(self, address):
        _check("a connection", self.family, address)
        return connect_ex(self, address)

    def guarded_sendto(self, data, *args):
        _check("a datagram", self.family, args[-1] if args else None)
        return sendto(self, data, *args)

    cls.connect, cls.connect_ex, cls.sendto = guarded_connect, guarded_connect_ex, guarded_sendto
    _wrap_lookups()


def _wrap_lookups():
    # Also where the audit hook sees lookups: CPython's getaddrinfo drops
    # the encoded name unreleased when an audit hook raises (3.11), which the
    # sanitizer run counts as a leak; refused here, the name never reaches it.
    def guarded(lookup, reverse=False):
        def looked_up(host, *args, **kwargs):
            _check_lookup(host, reverse)
            return lookup(host, *args, **kwargs)

        return looked_up

    socket.getaddrinfo = guarded(socket.getaddrinfo)
    socket.gethostbyname = guarded(socket.gethostbyname)
    socket.gethostbyname_ex = guarded(socket.gethostbyname_ex)
    socket.gethostbyaddr = guarded(socket.gethostbyaddr, reverse=True)


def sql_host(host):
    """The address part of a pymssql host: "h:port", "h,port", "h\\instance", "[v6]:port"."""
    host = str(host).strip()
    if host.startswith("["):
        return host[1:].split("]", 1)[0]
    if _is_loopback(host):
        return host
    for separator in ("\\", ",", ":"):
        host = host.split(separator, 1)[0]
    return host


def guard_pymssql(module):
    """pymssql's connect, refusing a host outside loopback before FreeTDS sees it."""
    connect = module.connect
    if getattr(connect, "_loopback_only", False):
        return

    def guarded(*args, **kwargs):
        host = kwargs.get("host", kwargs.get("server", args[0] if args else "."))
        if not _is_loopback(sql_host(host)) and sql_host(host) not in (".", "(local)"):
            _refuse("a SQL Server login", host)
        return connect(*args, **kwargs)

    guarded._loopback_only = True
    module.connect = guarded


class _PymssqlGuard:
    """A finder that wraps pymssql.connect once pymssql is imported."""

    def find_spec(self, name, path=None, target=None):
        if name != "pymssql":
            return None
        sys.meta_path.remove(self)
        try:
            import importlib.util

            found = importlib.util.find_spec(name)
        finally:
            sys.meta_path.insert(0, self)
        if found is None or found.loader is None:
            return found
        loader = found.loader
        execute = loader.exec_module

        def exec_module(module):
            execute(module)
            guard_pymssql(module)

        loader.exec_module = exec_module
        return found


def install():
    """Installs the refusals in this interpreter, once."""
    if _installed:
        return
    _installed.append(True)
    if hasattr(sys, "addaudithook"):
        sys.addaudithook(_audit)
        _wrap_lookups()
    else:
        _wrap_socket_methods()
    if "pymssql" in sys.modules:
        guard_pymssql(sys.modules["pymssql"])
    else:
        sys.meta_path.insert(0, _PymssqlGuard())
