"""Plain-text tables that line up with Chinese text in a terminal."""

import unicodedata


def width(text):
    """Columns a text takes in a terminal: wide (CJK) characters take two."""
    return sum(2 if unicodedata.east_asian_width(ch) in "WF" else 1 for ch in text)


def cell(value):
    if isinstance(value, float):
        return "%.3f" % value
    return "" if value is None else str(value)


def table(headers, rows, indent="  "):
    """The rows under their headers; numbers right-aligned, texts left-aligned."""
    rows = [[value for value in row] for row in rows]
    texts = [[cell(v) for v in row] for row in [headers] + rows]
    widths = [max(width(row[i]) for row in texts) for i in range(len(headers))]
    numeric = [all(isinstance(row[i], (int, float)) and not isinstance(row[i], bool)
                   for row in rows) and bool(rows) for i in range(len(headers))]
    lines = []
    for r, row in enumerate(texts):
        parts = []
        for i, text in enumerate(row):
            pad = " " * (widths[i] - width(text))
            parts.append(pad + text if numeric[i] and r > 0 else text + pad)
        lines.append(indent + "  ".join(parts).rstrip())
        if r == 0:
            lines.append(indent + "  ".join("-" * w for w in widths))
    return "\n".join(lines)
