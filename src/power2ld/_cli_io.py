"""The command line's input and output: the times file, the CSV, and the files written."""

from __future__ import annotations

import codecs
import collections
import contextlib
import errno
import io
import os
import shutil
import stat
import tempfile
import warnings

import numpy as np

HEADER = b"time,separation,flux\n"
DECIMALS = (10, 10, 12)  # printf-style %.10f, %.10f, %.12f for time, separation, flux
_ROWS = 16_384  # rows formatted at once (by each thread)
_BLOCK = 1 << 22  # bytes of the times file parsed at once

# Column names taken for the times when --column is not given (compared in lower case, with
# a unit in brackets or parentheses dropped).
TIME_NAMES = ("time", "times", "t", "bjd", "bjd_tdb", "bjd-tdb", "btjd", "bkjd", "hjd", "jd",
              "mjd")


class InputError(Exception):
    """A bad --times file or --column: the message, and the option to blame."""

    def __init__(self, option, message):
        super().__init__(message)
        self.option = option


# ---------------------------------------------------------------------------------------------
# Writing the CSV: fixed-point formatting, vectorised and correctly rounded.

_SPLIT = 134217729.0  # 2**27 + 1, Veltkamp's splitting constant
_TOO_LARGE = 2.0 ** 52  # from here on (and for inf and NaN) a value is formatted by Python


def _split(a):
    c = _SPLIT * a
    high = c - (c - a)
    return high, a - high


def _fixed_point(x, decimals):
    """Sign, integer part and the `decimals` digits after the point of |x|, rounded to
    nearest with ties to even on the exact binary value, as printf's %.Nf rounds."""
    negative = np.signbit(x)
    a = np.abs(x)
    whole = np.floor(a)
    frac = a - whole  # exact
    scale = 10.0 ** decimals  # exact for decimals <= 22
    high = frac * scale
    # The rounding error of that product, exactly (Dekker's product, without fused operations).
    fh, fl = _split(frac)
    sh, sl = _split(scale)
    low = ((fh * sh - high) + fh * sl + fl * sh) + fl * sl
    n = np.rint(high)  # ties to even on the rounded product ...
    rest = high - n  # exact: |rest| <= 1/2
    # ... corrected where the product was a tie but the exact value is not.
    n += (rest == 0.5) & (low > 0.0)
    n -= (rest == -0.5) & (low < 0.0)
    carry = n >= scale
    whole += carry
    n[carry] = 0.0
    return negative, whole, n


def _words(text):
    return np.frombuffer(text.encode("ascii").ljust(4, b"\0")[:4], dtype=np.uint32)[0]


# Four characters to a uint32 word (in memory order): a group of four digits; the same group
# with its leading zeros left out (0 bytes, dropped at the end; 0 still writes "0"); nothing.
_TABLE = np.array(
    [_words(f"{i:04d}") for i in range(10_000)]
    + [_words(str(i).rjust(4, "\0")) for i in range(10_000)] + [0], dtype=np.uint32)
_NO_LEAD, _NOTHING = 10_000, 20_000
_MINUS, _POINT, _COMMA, _NEWLINE = (_words(c) for c in "-.,\n")
# Masks that keep the last w characters of a word.
_KEEP = [np.frombuffer(b"\0" * (4 - w) + b"\xff" * w, dtype=np.uint32)[0] for w in range(5)]


def _groups(v, count):
    """The groups of four digits of float64 integers 0 <= v < 2**52, least significant first,
    as table indices; `count` groups."""
    out = []
    while count > 0:
        if count <= 2 or v.max(initial=0.0) < 1e8:  # in 32-bit integers from here on
            w = v.astype(np.uint32)  # below 10**8 here
            while count > 0:
                q = w // np.uint32(10_000)
                out.append((w - q * np.uint32(10_000)).astype(np.intp))
                w = q
                count -= 1
            break
        # Exact: below 2**52 the quotient's rounding error is under half its smallest step.
        q = np.floor(v / 1e8)
        low = (v - q * 1e8).astype(np.uint32)
        high = low // np.uint32(10_000)
        out += [(low - high * np.uint32(10_000)).astype(np.intp), high.astype(np.intp)]
        v = q
        count -= 2
    return out


def _field_words(words, column, x, decimals):
    """Write the words of one column of values into words[:, column:]; the next column."""
    negative, whole, frac = _fixed_point(x, decimals)
    width = len(str(int(whole.max()))) if whole.size else 1
    int_groups = -(-width // 4)
    words[:, column] = np.where(negative, _MINUS, np.uint32(0))
    groups = _groups(whole, int_groups)
    above = np.zeros(whole.size, dtype=bool)  # a digit is written further left
    for k in range(int_groups - 1, -1, -1):  # most significant group first
        group = groups[k]
        index = np.where(above, group, group + _NO_LEAD)
        if k > 0:
            index[~above & (group == 0)] = _NOTHING
            above |= group != 0
        words[:, column + int_groups - k] = _TABLE.take(index)
    column += int_groups + 1
    words[:, column] = _POINT
    frac_groups = -(-decimals // 4)
    for k, group in enumerate(_groups(frac, frac_groups)):
        word = _TABLE.take(group)
        if k == frac_groups - 1:  # the most significant group may hold fewer digits
            word &= _KEEP[decimals - 4 * (frac_groups - 1)]
        words[:, column + frac_groups - k] = word
    return column + frac_groups + 1


def format_rows(columns, decimals=DECIMALS):
    """CSV lines (bytes) of equal-length float64 columns, each value as '%.<decimals>f' % v."""
    columns = [np.asarray(x, dtype=np.float64) for x in columns]
    n = columns[0].size
    special = np.zeros(n, dtype=bool)
    for x in columns:
        special |= ~(np.abs(x) < _TOO_LARGE)  # also inf and NaN
    if special.any():  # rare: those rows by Python's formatting
        return _format_with_specials(columns, decimals, np.flatnonzero(special))
    # Words a value: its sign, up to four groups below 2**52, the point, the fraction's
    # groups and the separator after it.
    widths = [1 + 4 + 1 + -(-p // 4) + 1 for p in decimals]
    words = np.zeros((n, sum(widths)), dtype=np.uint32)
    column = 0
    for i, (x, p) in enumerate(zip(columns, decimals)):
        column = _field_words(words, column, x, p)
        words[:, column] = _COMMA if i + 1 < len(columns) else _NEWLINE
        column += 1
    table = words[:, :column].view(np.uint8).reshape(-1)
    return table[table != 0].tobytes()


def _format_with_specials(columns, decimals, rows):
    out = []
    # Runs of plain rows stay vectorised; the rows holding a special value go through Python.
    edges = np.concatenate([[-1], rows, [columns[0].size]])
    for left, right in zip(edges[:-1], edges[1:]):
        if right - left > 1:
            part = slice(left + 1, right)
            out.append(format_rows([c[part] for c in columns], decimals))
        if right < columns[0].size:
            out.append((",".join(f"%.{p}f" % float(c[right]) for c, p in zip(columns, decimals))
                        + "\n").encode())
    return b"".join(out)


def write_csv(stream, t, d, flux, progress=None, workers=4):
    """The header and the rows, formatted in blocks (by `workers` threads: NumPy releases the
    interpreter lock) and written in order; `stream` takes bytes."""
    stream.write(HEADER)
    starts = range(0, t.size, _ROWS)

    def rows(first):
        part = slice(first, first + _ROWS)
        return format_rows((t[part], d[part], flux[part]))

    if workers <= 1 or len(starts) <= 1:
        for first in starts:
            stream.write(rows(first))
            if progress is not None:
                progress(min(_ROWS, t.size - first))
        return
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(workers) as pool:
        pending = collections.deque()
        try:
            for first in starts:
                pending.append((first, pool.submit(rows, first)))
                if len(pending) > workers:  # a bounded number of blocks in memory
                    _write_next(stream, pending, t.size, progress)
            while pending:
                _write_next(stream, pending, t.size, progress)
        finally:
            for _, later in pending:
                later.cancel()


def _write_next(stream, pending, n, progress):
    first, future = pending.popleft()
    stream.write(future.result())
    if progress is not None:
        progress(min(_ROWS, n - first))


# ---------------------------------------------------------------------------------------------
# Where --out and --plot write.

def _resolve(path):
    """The file a path names once every symbolic link is followed, and whether a link went
    through /proc (/dev/stdout, /dev/fd/N: a descriptor of this process, written directly)."""
    p = os.path.abspath(path)
    for _ in range(40):
        head, tail = os.path.split(p)
        head = os.path.realpath(head)
        p = os.path.join(head, tail)
        if head == "/proc" or head.startswith("/proc/"):
            return p, True  # its links name descriptors, not paths: stop at them
        if tail in ("", ".", "..") or not os.path.islink(p):
            return (os.path.realpath(p) if tail in (".", "..") else p), False
        p = os.path.join(head, os.readlink(p))
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP))


class Output:
    """A file to write, prepared before any computing.

    A regular file (new or existing, named directly or through links) is written whole or not
    at all: into a temporary file beside the real target, which then takes its place with the
    existing file's mode (and owner, where that can be set). A file with several hard links
    is rewritten in place from that complete temporary copy, so that every link sees the new
    content. Anything else (a FIFO, a character device, a descriptor of this process) is
    written directly. Errors are OSError with the user's path as its filename.
    """

    def __init__(self, path):
        self.path = path
        self.direct = False
        self.temporary = None
        self._in_place = False
        try:
            self._prepare()
        except OSError as e:
            raise OSError(e.errno, e.strerror, path) from None

    def _prepare(self):
        target, through_proc = _resolve(self.path)
        self.target = target
        try:
            st = os.stat(target)
        except FileNotFoundError:
            st = None
        if st is not None and stat.S_ISDIR(st.st_mode):
            raise OSError(errno.EISDIR, os.strerror(errno.EISDIR))
        if through_proc or (st is not None and not stat.S_ISREG(st.st_mode)):
            if not os.access(target, os.W_OK):
                raise OSError(errno.EACCES, os.strerror(errno.EACCES))
            self.direct = True
            return
        if st is not None and not os.access(target, os.W_OK):
            raise OSError(errno.EACCES, os.strerror(errno.EACCES))
        fd, self.temporary = tempfile.mkstemp(dir=os.path.dirname(target), prefix=".power2ld-",
                                              suffix=".tmp")
        os.close(fd)
        if st is None:
            umask = os.umask(0)
            os.umask(umask)
            self._mode, self._owner = 0o666 & ~umask, None  # an ordinary new file
        else:
            self._mode, self._owner = stat.S_IMODE(st.st_mode), (st.st_uid, st.st_gid)
            self._in_place = st.st_nlink > 1

    def same_file(self, other):
        if self.target == other.target:
            return True
        with contextlib.suppress(OSError):
            return os.path.samefile(self.target, other.target)
        return False

    @contextlib.contextmanager
    def open(self):
        """A binary file to write into."""
        try:
            with open(self.path if self.direct else self.temporary, "wb") as f:
                yield f
        except OSError as e:
            raise OSError(e.errno, e.strerror, self.path) from None

    def commit(self):
        """Put what was written in place (a direct write is already there)."""
        if self.direct or self.temporary is None:
            return
        try:
            if self._in_place:
                with open(self.temporary, "rb") as source, open(self.target, "r+b") as f:
                    shutil.copyfileobj(source, f, 1 << 20)
                    f.truncate()
                os.remove(self.temporary)
            else:
                os.chmod(self.temporary, self._mode)
                if self._owner is not None:
                    with contextlib.suppress(OSError):  # only root may give a file away
                        os.chown(self.temporary, *self._owner)
                    os.chmod(self.temporary, self._mode)  # chown clears set-id bits
                os.replace(self.temporary, self.target)
            self.temporary = None
        except OSError as e:
            raise OSError(e.errno, e.strerror, self.path) from None

    def discard(self):
        if self.temporary is not None:
            with contextlib.suppress(FileNotFoundError):
                os.remove(self.temporary)
            self.temporary = None


# ---------------------------------------------------------------------------------------------
# Reading the times.

def _strip_comment(line):
    return line.split("#", 1)[0].strip()


def _fields(line, comma):
    return [f.strip().strip('"').strip() for f in (line.split(",") if comma else line.split())]


def _number(text):
    if "_" in text:  # Python's float() takes digit separators; the parsers do not
        return None
    try:
        return float(text)
    except ValueError:
        return None


def _normalise(name):
    name = name.strip().lower()
    for left, right in ("()", "[]"):
        if name.endswith(right) and left in name:
            name = name[:name.rindex(left)].strip()
    return name


class _Layout:
    """How a times file is laid out, read from its first line with values."""

    def __init__(self, path, line, number, column):
        self.comma = "," in line
        fields = _fields(line, self.comma)
        self.header = any(_number(f) is None for f in fields)
        self.header_line = number if self.header else None
        self.width = len(fields)
        what = "comma-separated" if self.comma else "whitespace-separated"
        if column is not None:
            if column.lstrip("+-").isdigit():
                index = int(column)
                if not 0 <= index < self.width:
                    raise InputError("--column", f"{path} has {self.width} "
                                     f"{what} column{'s' if self.width > 1 else ''} "
                                     f"(0 to {self.width - 1}), got {column}")
            elif not self.header:
                raise InputError("--column", f"{path} has no header line to find "
                                 f"{column!r} in: give the column's number (from 0)")
            else:
                names = [f.lower() for f in fields]
                if column.lower() not in names:
                    raise InputError("--column", f"{path} has no column {column!r} "
                                     f"(its columns: {', '.join(fields)})")
                index = names.index(column.lower())
        elif self.width == 1:
            index = 0
        elif self.header:
            names = [_normalise(f) for f in fields]
            found = [i for i, n in enumerate(names) if n in TIME_NAMES]
            if not found:
                raise InputError("--column", f"which column of {path} holds the times? Its "
                                 f"columns: {', '.join(fields)}")
            index = found[0]
        else:
            index = 0  # without a header, times come first
        self.index = index
        self.name = fields[index] if self.header else None


def _locate(path, text, first_line, layout):
    """The first line of `text` whose times column is missing or not a finite number."""
    for n, line in enumerate(text.split("\n"), first_line):
        if n == layout.header_line:
            continue
        body = _strip_comment(line)
        if not body:
            continue
        fields = _fields(body, layout.comma)
        where = f"line {n} of {path}"
        if layout.index >= len(fields):
            raise InputError("--times", f"{where} has no column {layout.index} "
                             f"(it has {len(fields)}): {line.strip()[:40]!r}")
        value = _number(fields[layout.index])
        if value is None:
            raise InputError("--times", f"{where} is not a number: "
                             f"{fields[layout.index][:40]!r}")
        if not np.isfinite(value):
            raise InputError("--times", f"{where} is not finite: {fields[layout.index][:40]!r}")
    return None


def _parser():
    try:
        import pandas
    except ImportError:  # NumPy's reader, slower
        return None
    return pandas


def _exact_floats(pandas):
    """read_csv's option for correctly rounded floats: releases before 3 round some decimals
    an ulp off by default; from 3 on the default is exact and the option is deprecated."""
    major = int(pandas.__version__.split(".")[0])
    return {"float_precision": "round_trip"} if major < 3 else {}


def _parse(block, layout, pandas):
    """float64 values of the times column of `block` (bytes, whole lines)."""
    if pandas is not None:
        frame = pandas.read_csv(
            io.BytesIO(block), sep="," if layout.comma else r"\s+", header=None,
            usecols=[layout.index], dtype=np.float64, comment="#", quotechar='"',
            skipinitialspace=True, skip_blank_lines=True, engine="c", encoding="utf-8",
            **_exact_floats(pandas))
        return frame.to_numpy(dtype=np.float64).reshape(-1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a block of nothing but comments
        values = np.loadtxt(io.BytesIO(block), dtype=np.float64,
                            delimiter="," if layout.comma else None, comments="#",
                            usecols=layout.index, quotechar='"', ndmin=1, encoding="utf-8")
    return np.asarray(values, dtype=np.float64).reshape(-1)


_BOMS = ((codecs.BOM_UTF32_LE, "UTF-32"), (codecs.BOM_UTF32_BE, "UTF-32"),
         (codecs.BOM_UTF16_LE, "UTF-16"), (codecs.BOM_UTF16_BE, "UTF-16"))


def read_times(path, column=None, progress=None):
    """The times (float64) in the file at `path`: one column of numbers, comma- or
    whitespace-separated, with an optional header line, '#' comments and a UTF-8 BOM."""
    try:
        f = open(path, "rb")
    except OSError as e:
        raise InputError("--times", f"cannot read {path}: {e.strerror}") from None
    pandas = _parser()
    parts = []
    layout = None
    line = 1  # the number of the first line of the next block
    rest = b""
    with f:
        try:
            size = os.fstat(f.fileno()).st_size
            head = f.read(4)
            for bom, name in _BOMS:
                if head.startswith(bom):
                    raise InputError("--times", f"{path} is {name} text: save it as UTF-8")
            if head.startswith(codecs.BOM_UTF8):
                head = head[len(codecs.BOM_UTF8):]
            rest = head
            while True:
                chunk = f.read(_BLOCK)
                if progress is not None and size:
                    progress(len(chunk) / size)
                block = rest + chunk
                if chunk:
                    cut = block.rfind(b"\n") + 1
                    if cut == 0:
                        rest = block
                        continue
                    block, rest = block[:cut], block[cut:]
                else:
                    rest = b""
                if not block:
                    break
                try:
                    text = block.decode("utf-8")
                except UnicodeDecodeError as e:
                    bad = line + block.count(b"\n", 0, e.start)
                    raise InputError("--times", f"{path} is not UTF-8 text (line {bad})") from None
                if layout is None:
                    layout, block = _first_layout(path, text, block, line, column)
                    if layout is None:  # nothing but comments and blank lines so far
                        line += block.count(b"\n")
                        continue
                try:
                    values = _parse(block, layout, pandas) if block.strip() else np.empty(0)
                    bad = not np.isfinite(values).all()
                except (ValueError, IndexError, TypeError):
                    bad = True
                if bad:
                    _locate(path, text, line, layout)
                    raise InputError("--times", f"cannot read {path} from line {line} on")
                parts.append(values)
                line += block.count(b"\n")
                if not chunk:
                    break
        except OSError as e:
            raise InputError("--times", f"cannot read {path}: {e.strerror}") from None
    times = np.concatenate(parts) if parts else np.empty(0)
    if times.size == 0:
        raise InputError("--times", f"{path} holds no times")
    return times


def _first_layout(path, text, block, line, column):
    """The layout from the first line with values in `text`, and the block with a header
    line blanked out (kept as an empty line, so that line numbers hold)."""
    offset = 0
    n = line
    while offset < len(text):
        end = text.find("\n", offset)
        end = len(text) if end < 0 else end
        body = _strip_comment(text[offset:end])
        if body:
            layout = _Layout(path, body, n, column)
            if layout.header:
                start = len(text[:offset].encode("utf-8"))
                stop = block.find(b"\n", start)
                block = block[:start] + (block[stop:] if stop >= 0 else b"")
            return layout, block
        offset, n = end + 1, n + 1
    return None, block
