"""The word tests' fill and invert-fill reports, a block of lines at a time.

A badly failing phone writes millions of lines of one form:

    -ddr_random_value_test-\tfill failure at addr 0x0x1a2b3c010 (virt 0x0x7f3a1c000190) is 0x00000008 \
        (intended 0x00000000)

Matching each with a pattern costs more than a microsecond in Python; here
numpy checks every byte of such lines for a whole block at once and takes
out the four numbers. It accepts a line only where the line's pattern
(ramlog.lines.WORD_FAILURE) would, with eight hexadecimal digits in both values
and a hexadecimal physical address; every other line (blanks in a value,
"(nil)", the address-bus or table tests, anything odd) is left to the
line-by-line reader, so the report is the same with or without this file.
Without numpy, every line takes that road."""
try:
    import numpy as np
except ImportError:  # pragma: no cover - Debian's python3-numpy comes with matplotlib
    np = None

from ramlog.labels import DISTINCT_VALUE_LABELS, WORD_LABELS

HEADS = [f"-{label}-\t{kind} failure at addr 0x0x".encode() for label in WORD_LABELS
         for kind in ("fill", "invert fill")]
HEAD_KINDS = [(label, kind) for label in WORD_LABELS for kind in ("fill", "invert_fill")]
# The heads whose reports Failures.sample keeps.
SAMPLED_HEADS = [i for i, (label, _) in enumerate(HEAD_KINDS) if label in DISTINCT_VALUE_LABELS]
# Shortest and longest line of this form.
MIN_LEN = min(map(len, HEADS)) + 1 + 11 + 1 + 7 + 8 + 13 + 8 + 1
MAX_LEN = max(map(len, HEADS)) + 16 + 11 + 16 + 7 + 8 + 13 + 8 + 1

if np is not None:
    _U = np.uint64
    _ONES = _U(0x0101010101010101)
    _LOW7 = _U(0x7F7F7F7F7F7F7F7F)
    _HIGH = _U(0x8080808080808080)
    _ALL = _U(0xFFFFFFFFFFFFFFFF)
    # The bytes of a word that are no digit, as 8 bits (byte k: bit k), and
    # from that how many digits end the word.
    _GATHER = _U(0x0102040810204080)
    _RUN = np.zeros(256, np.int64)
    for _m in range(256):
        _RUN[_m] = next((7 - k for k in range(7, -1, -1) if _m >> k & 1), 8)
    # Bit k of byte value v, to count failing bits from byte histograms.
    _BITS = ((np.arange(256)[:, None] >> np.arange(8)) & 1).astype(np.int64)
    _HIST_BASE = (np.arange(8) * 256).reshape(2, 1, 4)

    def _word(text):
        """TEXT (at most 8 bytes) as the little-endian word a load of it gives, and its mask."""
        return _U(int.from_bytes(text, "little")), _U((1 << (8 * len(text))) - 1)


def available():
    return np is not None


def _pack8(t):
    """Words of 8 nibbles (one per byte, the most significant first) as 32-bit values."""
    t = ((t & _U(0x000F000F000F000F)) << _U(4)) | ((t >> _U(8)) & _U(0x000F000F000F000F))
    t = ((t & _U(0x000000FF000000FF)) << _U(8)) | ((t >> _U(16)) & _U(0x000000FF000000FF))
    return ((t & _U(0xFFFF)) << _U(16)) | ((t >> _U(32)) & _U(0xFFFF))


def _between(x, low, high):
    """The bytes of X above LOW and below HIGH (both below 128), as their top bit."""
    x7 = x & _LOW7
    return ((_ONES * _U(127 + high) - x7) & ~x & (x7 + _ONES * _U(127 - low))) & _HIGH


def _digits(words):
    """Words of 8 characters: the values of their lower-case hexadecimal
    digits, one per byte, and the top bit of each byte that is no digit."""
    good = _between(words, 0x2F, 0x3A) | _between(words, 0x60, 0x67)
    return (words & _U(0x0F0F0F0F0F0F0F0F)) + ((words >> _U(6)) & _ONES) * _U(9), ~good & _HIGH


def _run(bad):
    """How many digits end each word, from its no-digit bytes."""
    return _RUN[((bad >> _U(7)) * _GATHER) >> _U(56)]


class Block:
    """The lines of BUF[:CUT] (every one ending in a newline): where each one
    starts and ends, and for the lines of the fast form their numbers."""

    def __init__(self, buf, cut):
        a = np.frombuffer(buf, np.uint8, cut)
        self.ends = ends = np.flatnonzero(a == 10)
        starts = np.empty_like(ends)
        starts[:1] = 0
        starts[1:] = ends[:-1] + 1
        self.starts = starts
        self.count = len(ends)
        self.fast = np.zeros(self.count, bool)
        lengths = ends - starts
        rows = np.flatnonzero((a[starts] == 45) & (lengths >= MIN_LEN) & (lengths <= MAX_LEN))  # "-"
        if rows.size:
            self._parse(buf, a, cut, rows)
        # Rank of each fast line among the fast lines, to cut batches.
        self.rank = np.cumsum(self.fast) - self.fast

    def _parse(self, buf, a, cut, rows):
        """From the end: HEAD P " (virt 0x0x" V ") is 0x" A " (intended 0x" B ")"."""
        s, e = self.starts[rows], self.ends[rows]
        w = np.ndarray((cut - 7,), "<u8", buf, 0, (1,))  # loads of 8 bytes at any offset

        def literal(at, text):
            word, mask = _word(text)
            return (w[at] & mask) == word

        def hex8(at):
            nib, bad = _digits(w[at])
            return _pack8(nib), bad == 0

        def hex16(end):
            """The digits just before END (up to 16): their count and value."""
            (hi, bad_hi), (lo, bad_lo) = _digits(w[end - 16]), _digits(w[end - 8])
            run = _run(bad_lo)
            run = np.where(run == 8, 8 + _run(bad_hi), run)
            # Only the run's digits: the bytes of each word from its top down.
            keep_lo = np.where(run >= 8, _ALL, _ALL << (_U(8) * (8 - np.minimum(run, 8)).astype(_U)))
            keep_hi = np.where(run > 8, _ALL << (_U(8) * (16 - np.maximum(run, 9)).astype(_U)), _U(0))
            value = (_pack8(hi & keep_hi) << _U(32)) | _pack8(lo & keep_lo)
            return run, value

        ok = (a[e - 1] == 41) & literal(e - 22, b" (intend") & literal(e - 14, b"ed 0x") & literal(e - 37, b") is 0x")
        value, good_a = hex8(e - 30)
        intended, good_b = hex8(e - 9)
        v_end = e - 37
        v_len, virt = hex16(v_end)
        v_start = v_end - v_len
        ok &= good_a & good_b & (v_len >= 1) & literal(v_start - 11, b" (virt 0") & literal(v_start - 3, b"x0x")
        p_end = v_start - 11
        p_len, phys = hex16(p_end)
        p_start = p_end - p_len
        ok &= p_len >= 1
        head_len = p_start - s
        head = np.full(rows.size, -1, np.int64)
        for i, text in enumerate(HEADS):
            at = np.flatnonzero(ok & (head_len == len(text)))
            if not at.size:
                continue
            same = np.ones(at.size, bool)
            for off in list(range(0, len(text) - 7, 8)) + [len(text) - 8]:
                same &= literal(s[at] + off, text[off:off + 8])
            head[at[same]] = i
        keep = np.flatnonzero(head >= 0)
        self.fast[rows[keep]] = True
        self.head = head[keep]
        self.phys = phys[keep]
        self.virt = virt[keep]
        self.value = value[keep].astype(np.uint32)
        self.intended = intended[keep].astype(np.uint32)

    def slow_lines(self):
        """Indexes of the lines the fast path does not take, in order."""
        return np.flatnonzero(~self.fast).tolist()

    def rows(self, first, end):
        """The fast rows of lines FIRST..END-1 (all of them fast)."""
        r0 = int(self.rank[first])
        return r0, r0 + (end - first)


def add_batch(failures, block, r0, r1):
    """The reports of fast rows R0..R1-1 into FAILURES (runs.Failures), as
    one by one in order they would be."""
    n = r1 - r0
    head = block.head[r0:r1]
    phys, virt = block.phys[r0:r1], block.virt[r0:r1]
    value, intended = block.value[r0:r1], block.intended[r0:r1]
    f = failures
    f.lines += n
    for i, c in enumerate(np.bincount(head, minlength=len(HEADS)).tolist()):
        if c:
            f.count(*HEAD_KINDS[i], c)
    ones = int(np.bitwise_and.reduce(phys))
    f.phys_and = ones if f.phys_and is None else f.phys_and & ones
    f.phys_or |= int(np.bitwise_or.reduce(phys))
    # The bits: as Failures.compare does for each.
    xor = value ^ intended
    f.compared += n
    f.read_back_right += int(np.count_nonzero(xor == 0))
    # Histograms of each byte of the bits read high and read low, then their bits.
    high_low = np.stack([xor & value, xor & intended]).view(np.uint8).reshape(2, n, 4)
    hist = np.bincount((high_low + _HIST_BASE).ravel(), minlength=8 * 256).reshape(8, 256)
    counts = (hist @ _BITS).reshape(2, 32).tolist()
    for b in range(32):
        f.bit_high[b] += counts[0][b]
        f.bit_low[b] += counts[1][b]
    nonzero = xor[xor != 0]
    if nonzero.size and f.single_bit:
        several = (nonzero & (nonzero - np.uint32(1))) != 0
        singles = nonzero[~several]
        if f.one_bit is None and singles.size:
            f.one_bit = int(singles[0]).bit_length() - 1
        if several.any() or (singles != np.uint32(1 << f.one_bit)).any():
            f.single_bit = False
    elif nonzero.size and f.one_bit is None:
        singles = nonzero[(nonzero & (nonzero - np.uint32(1))) == 0]
        if singles.size:
            f.one_bit = int(singles[0]).bit_length() - 1
    room = f.max_samples - len(f.samples)
    if room > 0:
        rows = np.flatnonzero(np.isin(head, SAMPLED_HEADS))[:room]
        f.samples += [(HEAD_KINDS[h][0], a, b, v) for h, a, b, v in
                      zip(head[rows].tolist(), value[rows].tolist(), intended[rows].tolist(), virt[rows].tolist())]
    # The words, in the order each first shows.
    words = f.words
    if f.full():
        # Only words already kept still count; any other one is left out.
        known = f.known_keys()
        if known.size:
            at = np.minimum(np.searchsorted(known, virt), known.size - 1)
            rows = np.flatnonzero(known[at] == virt)
        else:
            rows = np.zeros(0, np.int64)
        if rows.size < n:
            f.words_complete = False
        if not rows.size:
            return
        virt, phys, xor = virt[rows], phys[rows], xor[rows]
    uniq, reports, xors, first = _group(virt, xor)
    by_first = np.argsort(first, kind="stable")
    for v, r, x, p in zip(uniq[by_first].tolist(), reports[by_first].tolist(), xors[by_first].tolist(),
                          phys[first[by_first]].tolist()):
        entry = words.get(v)
        if entry is None:
            if len(words) >= f.max_words:
                f.words_complete = False
                continue
            entry = words[v] = [p, 0, 0]
        entry[1] += r
        entry[2] |= x


def _group(virt, xor):
    """The distinct addresses, their counts, their failed bits, and where each first shows."""
    order = np.argsort(virt, kind="stable")
    sv = virt[order]
    first = np.flatnonzero(np.concatenate(([True], sv[1:] != sv[:-1])))
    return sv[first], np.diff(np.append(first, virt.size)), np.bitwise_or.reduceat(xor[order], first), order[first]
