"""Wire format of the tabular data stream: packets, requests in, tokens out."""

import struct

# Packet types.
SQL_BATCH = 0x01
RPC = 0x03
REPLY = 0x04
ATTENTION = 0x06
TRANSACTION_MANAGER = 0x0E
LOGIN7 = 0x10
PRELOGIN = 0x12

STATUS_EOM = 0x01

# Protocol versions as a client announces them in its login record.
TDS70 = 0x70000000
TDS71 = 0x71000001
TDS72 = 0x72090002
TDS73 = 0x730B0003
TDS74 = 0x74000004

# Tokens.
TOKEN_COLMETADATA = 0x81
TOKEN_ERROR = 0xAA
TOKEN_INFO = 0xAB
TOKEN_LOGINACK = 0xAD
TOKEN_ROW = 0xD1
TOKEN_ENVCHANGE = 0xE3
TOKEN_DONE = 0xFD
TOKEN_DONEPROC = 0xFE
TOKEN_DONEINPROC = 0xFF
TOKEN_RETURNSTATUS = 0x79

DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_INXACT = 0x04
DONE_COUNT = 0x10
DONE_ATTN = 0x20

ENV_DATABASE = 1
ENV_LANGUAGE = 2
ENV_PACKETSIZE = 4
ENV_COLLATION = 7
ENV_BEGIN_TRAN = 8
ENV_COMMIT_TRAN = 9
ENV_ROLLBACK_TRAN = 10

# Data types.
INTN = 0x26
INT1 = 0x30
BIT = 0x32
INT2 = 0x34
INT4 = 0x38
INT8 = 0x7F
FLT4 = 0x3B
FLT8 = 0x3E
DATETIM4 = 0x3A
DATETIME = 0x3D
MONEY = 0x3C
MONEY4 = 0x7A
BITN = 0x68
FLTN = 0x6D
MONEYN = 0x6E
DATETIMN = 0x6F
DECIMALN = 0x6A
NUMERICN = 0x6C
GUIDTYPE = 0x24
DATEN = 0x28
TIMEN = 0x29
DATETIME2N = 0x2A
BIGVARBIN = 0xA5
BIGVARCHR = 0xA7
BIGBINARY = 0xAD
BIGCHAR = 0xAF
NVARCHAR = 0xE7
NCHAR = 0xEF
NTEXT = 0x63
TEXT = 0x23
IMAGE = 0x22

# Latin1_General_CI_AS: the server's default collation.
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])

PLP_NULL = 0xFFFFFFFFFFFFFFFF
PLP_UNKNOWN = 0xFFFFFFFFFFFFFFFE

# Longest text sent as a plain NVARCHAR(4000) column, in UTF-16 code units.
NVARCHAR_MAX_UNITS = 4000


class ProtocolError(Exception):
    """The peer sent something this server cannot read."""


def ucs2(text):
    return text.encode("utf-16-le", "surrogatepass")


def from_ucs2(data):
    return data.decode("utf-16-le", "surrogatepass")


def b_varchar(text):
    raw = ucs2(text)
    return bytes([len(raw) // 2]) + raw


def us_varchar(text):
    raw = ucs2(text)
    return struct.pack("<H", len(raw) // 2) + raw


def split_packets(kind, payload, size):
    """Cut a message into packets of at most `size` bytes."""
    body = size - 8
    out = []
    number = 1
    pos = 0
    while True:
        chunk = payload[pos:pos + body]
        pos += body
        last = pos >= len(payload)
        out.append(struct.pack(">BBHHBB", kind, STATUS_EOM if last else 0,
                               len(chunk) + 8, 0, number % 256, 0) + chunk)
        number += 1
        if last:
            return b"".join(out)


def read_message(sock):
    """Read one whole message; returns (type, payload) or None at end of stream."""
    parts = []
    kind = None
    while True:
        header = _recv_exact(sock, 8)
        if header is None:
            return None
        ptype, status, length = struct.unpack(">BBH", header[:4])
        if length < 8:
            raise ProtocolError("packet length %d" % length)
        body = _recv_exact(sock, length - 8)
        if body is None:
            return None
        if kind is None:
            kind = ptype
        parts.append(body)
        if status & STATUS_EOM:
            return kind, b"".join(parts)


def _recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return bytes(buf)


# Pre-login -----------------------------------------------------------------

def parse_prelogin(payload):
    options = {}
    pos = 0
    while pos < len(payload) and payload[pos] != 0xFF:
        token, offset, length = struct.unpack(">BHH", payload[pos:pos + 5])
        options[token] = payload[offset:offset + length]
        pos += 5
    return options


def prelogin_reply():
    # VERSION, ENCRYPTION (not supported), INSTOPT, THREADID, MARS.
    items = [
        (0, bytes([15, 0, 0x07, 0xD0, 0, 0])),
        (1, bytes([2])),
        (2, bytes([0])),
        (3, b""),
        (4, bytes([0])),
    ]
    offset = len(items) * 5 + 1
    head = bytearray()
    data = bytearray()
    for token, value in items:
        head += struct.pack(">BHH", token, offset + len(data), len(value))
        data += value
    return bytes(head) + b"\xff" + bytes(data)


# Login ---------------------------------------------------------------------

def _unscramble(raw):
    out = bytearray()
    for b in raw:
        b ^= 0xA5
        out.append(((b & 0x0F) << 4) | (b >> 4))
    return bytes(out)


def parse_login7(payload):
    if len(payload) < 94:
        raise ProtocolError("login record too short")
    version, packet_size = struct.unpack("<II", payload[4:12])

    def field(pos, scrambled=False):
        offset, chars = struct.unpack("<HH", payload[pos:pos + 4])
        raw = payload[offset:offset + chars * 2]
        if scrambled:
            raw = _unscramble(raw)
        return from_ucs2(raw)

    return {
        "version": version,
        "packet_size": packet_size,
        "host": field(36),
        "user": field(40),
        "password": field(44, scrambled=True),
        "app": field(48),
        "server": field(52),
        "library": field(60),
        "language": field(64),
        "database": field(68),
    }


def negotiate_version(asked):
    """The highest version this server speaks that does not exceed the client's."""
    for known in (TDS74, TDS73, TDS72, TDS71, TDS70):
        if asked >= known:
            return known
    return TDS70


# Requests ------------------------------------------------------------------

def skip_all_headers(payload, version):
    """Strip the ALL_HEADERS block that 7.2 and later clients put first."""
    if version < TDS72 or len(payload) < 4:
        return payload
    total = struct.unpack("<I", payload[:4])[0]
    if total < 4 or total > len(payload):
        # Some clients leave it out; then the request starts at once.
        return payload
    return payload[total:]


class Reader:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ProtocolError("request ends early")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def unpack(self, fmt):
        size = struct.calcsize(fmt)
        return struct.unpack(fmt, self.take(size))

    def byte(self):
        return self.take(1)[0]

    def ushort(self):
        return self.unpack("<H")[0]

    def b_varchar(self):
        return from_ucs2(self.take(self.byte() * 2))

    def us_varchar(self):
        return from_ucs2(self.take(self.ushort() * 2))

    def at_end(self):
        return self.pos >= len(self.data)


def parse_rpc(payload, version):
    """Parse an RPC request into a list of (procedure, [(name, value), ...])."""
    r = Reader(skip_all_headers(payload, version))
    calls = []
    while not r.at_end():
        namelen = r.ushort()
        if namelen == 0xFFFF:
            proc = {10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute",
                    13: "sp_prepexec", 15: "sp_unprepare"}.get(r.ushort(), "?")
        else:
            proc = from_ucs2(r.take(namelen * 2))
        r.ushort()  # option flags
        params = []
        while not r.at_end():
            if r.data[r.pos] in (0x80, 0xFF, 0xFE):  # batch separators
                r.pos += 1
                break
            name = r.b_varchar()
            r.byte()  # status flags
            params.append((name, read_typed_value(r)))
        calls.append((proc, params))
    return calls


def read_typed_value(r):
    """Read TYPE_INFO followed by one value, as an RPC parameter carries it."""
    t = r.byte()
    if t in (INT1, INT2, INT4, INT8, BIT, FLT4, FLT8):
        size = {INT1: 1, INT2: 2, INT4: 4, INT8: 8, BIT: 1, FLT4: 4, FLT8: 8}[t]
        return _fixed(t, r.take(size))
    if t in (INTN, BITN, FLTN, MONEYN, DATETIMN, GUIDTYPE):
        r.byte()  # max length
        n = r.byte()
        if n == 0:
            return None
        raw = r.take(n)
        if t == INTN:
            return int.from_bytes(raw, "little", signed=True)
        if t == BITN:
            return 1 if raw[0] else 0
        if t == FLTN:
            return struct.unpack("<f" if n == 4 else "<d", raw)[0]
        if t == MONEYN:
            if n == 4:
                return struct.unpack("<i", raw)[0] / 10000.0
            hi, lo = struct.unpack("<iI", raw)
            return ((hi << 32) | lo) / 10000.0
        if t == GUIDTYPE:
            import uuid
            return str(uuid.UUID(bytes_le=raw)).upper()
        return _old_datetime(raw)
    if t in (DECIMALN, NUMERICN):
        r.byte()
        r.byte()  # precision
        scale = r.byte()
        n = r.byte()
        if n == 0:
            return None
        raw = r.take(n)
        value = int.from_bytes(raw[1:], "little")
        if raw[0] == 0:
            value = -value
        if scale == 0:
            return value
        return value / (10 ** scale)
    if t in (NVARCHAR, NCHAR, BIGVARCHR, BIGCHAR, BIGVARBIN, BIGBINARY):
        maxlen = r.ushort()
        if t in (NVARCHAR, NCHAR, BIGVARCHR, BIGCHAR):
            r.take(5)  # collation
        raw = _plp(r) if maxlen == 0xFFFF else _short(r)
        if raw is None:
            return None
        if t in (NVARCHAR, NCHAR):
            return from_ucs2(raw)
        if t in (BIGVARCHR, BIGCHAR):
            return raw.decode("latin-1")
        return raw
    if t in (NTEXT, TEXT, IMAGE):
        r.unpack("<I")
        if t != IMAGE:
            r.take(5)
        n = r.unpack("<i")[0]
        if n < 0:
            return None
        raw = r.take(n)
        return from_ucs2(raw) if t == NTEXT else (raw.decode("latin-1") if t == TEXT else raw)
    if t in (DATEN, TIMEN, DATETIME2N):
        scale = 0 if t == DATEN else r.byte()
        n = r.byte()
        if n == 0:
            return None
        return _new_datetime(t, scale, r.take(n))
    raise ProtocolError("parameter type 0x%02X is not supported" % t)


def _fixed(t, raw):
    if t in (INT1,):
        return raw[0]
    if t in (INT2, INT4, INT8):
        return int.from_bytes(raw, "little", signed=True)
    if t == BIT:
        return 1 if raw[0] else 0
    return struct.unpack("<f" if t == FLT4 else "<d", raw)[0]


def _short(r):
    n = r.ushort()
    if n == 0xFFFF:
        return None
    return r.take(n)


def _plp(r):
    total = r.unpack("<Q")[0]
    if total == PLP_NULL:
        return None
    parts = []
    while True:
        n = r.unpack("<I")[0]
        if n == 0:
            return b"".join(parts)
        parts.append(r.take(n))


def _old_datetime(raw):
    import datetime
    if len(raw) == 4:
        days, minutes = struct.unpack("<HH", raw)
        value = datetime.datetime(1900, 1, 1) + datetime.timedelta(days=days, minutes=minutes)
    else:
        days, ticks = struct.unpack("<iI", raw)
        value = datetime.datetime(1900, 1, 1) + datetime.timedelta(
            days=days, milliseconds=round(ticks * 10 / 3))
    return value.isoformat(sep=" ", timespec="milliseconds")


def _new_datetime(t, scale, raw):
    import datetime
    if t == DATEN:
        days = int.from_bytes(raw, "little")
        return (datetime.date(1, 1, 1) + datetime.timedelta(days=days)).isoformat()
    tlen = len(raw) - (3 if t == DATETIME2N else 0)
    units = int.from_bytes(raw[:tlen], "little")
    micro = units * 10 ** 6 // 10 ** scale
    clock = (datetime.datetime(1, 1, 1) + datetime.timedelta(microseconds=micro)).time()
    if t == TIMEN:
        return clock.isoformat()
    days = int.from_bytes(raw[tlen:], "little")
    date = datetime.date(1, 1, 1) + datetime.timedelta(days=days)
    return datetime.datetime.combine(date, clock).isoformat(sep=" ")


def parse_transaction_request(payload, version):
    """Parse a transaction manager request into (kind, begin_after)."""
    r = Reader(skip_all_headers(payload, version))
    kind = r.ushort()
    if kind == 5:  # begin
        return "begin", False
    if kind in (7, 8):  # commit / rollback, optionally starting a new one
        r.b_varchar()
        flags = r.byte()
        return ("commit" if kind == 7 else "rollback"), bool(flags & 1)
    if kind == 9:
        return "save", False
    if kind == 0:
        return "dtc", False
    raise ProtocolError("transaction request %d is not supported" % kind)


# Tokens out ----------------------------------------------------------------

class TokenWriter:
    """Builds the reply to one request for a client speaking `version`."""

    def __init__(self, version):
        self.version = version
        self.buf = bytearray()

    def envchange(self, kind, new, old):
        if kind in (ENV_COLLATION, ENV_BEGIN_TRAN, ENV_COMMIT_TRAN, ENV_ROLLBACK_TRAN):
            body = bytes([kind, len(new)]) + new + bytes([len(old)]) + old
        else:
            body = bytes([kind]) + b_varchar(new) + b_varchar(old)
        self.buf += struct.pack("<BH", TOKEN_ENVCHANGE, len(body)) + body

    def message(self, number, text, severity, state=1, server="STANDIN", line=1, error=True):
        body = struct.pack("<iBB", number, state, severity) + us_varchar(text) \
            + b_varchar(server) + b_varchar("")
        body += struct.pack("<i" if self.version >= TDS72 else "<H", line)
        token = TOKEN_ERROR if error else TOKEN_INFO
        self.buf += struct.pack("<BH", token, len(body)) + body

    def loginack(self, program="Microsoft SQL Server"):
        body = bytes([1]) + struct.pack(">I", self.version) + b_varchar(program) \
            + bytes([15, 0, 0x07, 0xD0])
        self.buf += struct.pack("<BH", TOKEN_LOGINACK, len(body)) + body

    def done(self, status=DONE_FINAL, count=0, token=TOKEN_DONE, curcmd=0xC1):
        fmt = "<BHHQ" if self.version >= TDS72 else "<BHHI"
        self.buf += struct.pack(fmt, token, status, curcmd, count)

    def return_status(self, value):
        self.buf += struct.pack("<Bi", TOKEN_RETURNSTATUS, value)

    def result_set(self, names, columns, rows):
        """Column metadata then rows; `columns` are Column objects."""
        self.buf += struct.pack("<BH", TOKEN_COLMETADATA, len(columns))
        for name, col in zip(names, columns):
            self.buf += struct.pack("<I" if self.version >= TDS72 else "<H", 0)
            self.buf += struct.pack("<H", 0x0009)  # nullable, updatability unknown
            self.buf += col.type_info(self.version)
            self.buf += b_varchar(name)
        for row in rows:
            self.buf.append(TOKEN_ROW)
            for value, col in zip(row, columns):
                self.buf += col.encode(value, self.version)

    def bytes(self):
        return bytes(self.buf)


class Column:
    """How one result column travels: chosen from the values it holds."""

    def __init__(self, kind, size=0):
        self.kind = kind  # "int", "bigint", "float", "text", "longtext", "binary", "longbinary"
        self.size = size

    @classmethod
    def for_values(cls, values):
        kinds = set()
        longest = 0
        for v in values:
            if v is None:
                continue
            if isinstance(v, bool):
                kinds.add("int")
            elif isinstance(v, int):
                kinds.add("int" if -2 ** 31 <= v < 2 ** 31 else "bigint")
            elif isinstance(v, float):
                kinds.add("float")
            elif isinstance(v, (bytes, bytearray, memoryview)):
                kinds.add("binary")
                longest = max(longest, len(v))
            else:
                kinds.add("text")
                longest = max(longest, len(ucs2(str(v))) // 2)
        if not kinds:
            return cls("text")
        if kinds <= {"int"}:
            return cls("int")
        if kinds <= {"int", "bigint"}:
            return cls("bigint")
        if kinds <= {"int", "bigint", "float"}:
            return cls("float")
        if kinds == {"binary"}:
            return cls("longbinary" if longest > 8000 else "binary")
        # Text, or a mixture that only text can carry.
        if "binary" in kinds:
            longest = max(longest, max(len(repr(v)) for v in values if v is not None))
        return cls("longtext" if longest > NVARCHAR_MAX_UNITS else "text")

    def type_info(self, version):
        k = self.kind
        if k == "int":
            return bytes([INTN, 4])
        if k == "bigint":
            return bytes([INTN, 8])
        if k == "float":
            return bytes([FLTN, 8])
        collation = COLLATION if version >= TDS71 else b""
        if k == "text":
            return bytes([NVARCHAR]) + struct.pack("<H", NVARCHAR_MAX_UNITS * 2) + collation
        if k == "binary":
            return bytes([BIGVARBIN]) + struct.pack("<H", 8000)
        if version >= TDS72:
            if k == "longtext":
                return bytes([NVARCHAR]) + struct.pack("<H", 0xFFFF) + collation
            return bytes([BIGVARBIN]) + struct.pack("<H", 0xFFFF)
        # Before 7.2 there is no MAX type: use NTEXT / IMAGE.
        table = us_varchar("t")
        if k == "longtext":
            return bytes([NTEXT]) + struct.pack("<I", 0x7FFFFFFF) + collation + table
        return bytes([IMAGE]) + struct.pack("<I", 0x7FFFFFFF) + table

    def encode(self, value, version):
        k = self.kind
        if k in ("int", "bigint", "float"):
            if value is None:
                return b"\x00"
            if k == "int":
                return b"\x04" + struct.pack("<i", int(value))
            if k == "bigint":
                return b"\x08" + struct.pack("<q", int(value))
            return b"\x08" + struct.pack("<d", float(value))
        if value is None:
            if k in ("text", "binary"):
                return b"\xff\xff"
            if version >= TDS72:
                return struct.pack("<Q", PLP_NULL)
            return b"\x00"
        if k in ("text", "longtext"):
            raw = ucs2(value if isinstance(value, str) else
                       (repr(bytes(value)) if isinstance(value, (bytes, bytearray, memoryview)) else str(value)))
        else:
            raw = bytes(value)
        if k in ("text", "binary"):
            return struct.pack("<H", len(raw)) + raw
        if version >= TDS72:
            out = bytearray(struct.pack("<Q", len(raw)))
            for pos in range(0, len(raw), 8000):
                chunk = raw[pos:pos + 8000]
                out += struct.pack("<I", len(chunk)) + chunk
            out += struct.pack("<I", 0)
            return bytes(out)
        return bytes([16]) + b"\x00" * 16 + b"\x00" * 8 + struct.pack("<i", len(raw)) + raw
