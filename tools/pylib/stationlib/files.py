"""The station's files on its own disk, written so that a station killed
at any moment (SIGKILL, a power cut) leaves each one whole: the new text
goes to a temporary file beside it, is synced, and replaces the old one in
one rename (never through a link planted at its name)."""
import json
import os
import tempfile


def write_atomic(path, data, mode=0o644):
    """DATA (bytes or text) as the file PATH, whole or not at all."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path)[:40] + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fchmod(f.fileno(), mode)
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    try:
        dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)
    except OSError:  # a folder that cannot be synced: the rename stands
        pass


def write_json(path, value, mode=0o644):
    write_atomic(path, json.dumps(value, indent=1, allow_nan=False) + "\n", mode)


def read_json(path):
    """The JSON at PATH, or None when it is missing or not whole JSON."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None
