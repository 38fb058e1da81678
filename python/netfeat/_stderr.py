"""Capturing what the flow and DNS extractors write on the error stream.

On failure, extract_flow_features_json and extract_dns_features_json write
their reason as one line on file descriptor 2 and return status 1. The calls
are pure functions of their texts, so the package runs a failed call once
more with descriptor 2 sent to a temporary file and takes the reason from
there: the first run's line still reaches the real error stream, the second
run's line goes into the exception, and nothing is lost.

Descriptor 2 belongs to the whole process, so while it is redirected no
other call of those two exports may run: their lines would land in our
file. (The reader writes nothing there.)
A gate lets any number of ordinary calls run together and lets a capture
run only alone; anything else that reaches the file meanwhile (a warning of
another thread, say) is written back to the real error stream afterwards.
"""
import os
import sys
import tempfile
import threading


class _Gate:
    """A readers-writer lock: calls share it, a capture holds it alone.

    A waiting capture stops new calls from entering, so it cannot starve.
    """

    def __init__(self):
        self._cond = threading.Condition(threading.Lock())
        self._calls = 0
        self._capturing = False
        self._waiting = 0

    def enter(self):
        with self._cond:
            while self._capturing or self._waiting:
                self._cond.wait()
            self._calls += 1

    def leave(self):
        with self._cond:
            self._calls -= 1
            if self._calls == 0:
                self._cond.notify_all()

    def begin_capture(self):
        with self._cond:
            self._waiting += 1
            try:
                while self._capturing or self._calls:
                    self._cond.wait()
            finally:
                self._waiting -= 1
            self._capturing = True

    def end_capture(self):
        with self._cond:
            self._capturing = False
            self._cond.notify_all()


gate = _Gate()


def _flush_python_stderr():
    try:
        if sys.stderr is not None:
            sys.stderr.flush()
    except (OSError, ValueError):
        pass


def run_captured(call):
    """Runs call() alone with descriptor 2 sent to a temporary file.

    Returns (call's result, the bytes written on descriptor 2).
    """
    gate.begin_capture()
    try:
        _flush_python_stderr()
        with tempfile.TemporaryFile() as tmp:
            saved = os.dup(2)
            try:
                os.dup2(tmp.fileno(), 2)
                try:
                    result = call()
                finally:
                    _flush_python_stderr()
                    os.dup2(saved, 2)
            finally:
                os.close(saved)
            tmp.seek(0)
            written = tmp.read()
    finally:
        gate.end_capture()
    return result, written


def split_library_lines(written, export):
    """Splits captured bytes into the library's lines and everything else."""
    ours, others = [], []
    prefixes = (export.encode() + b"() error: ", b"[C++] Empty flow event list")
    for line in written.splitlines(keepends=True):
        (ours if line.startswith(prefixes) else others).append(line)
    return b"".join(ours).decode("utf-8", "replace"), b"".join(others)


def write_back(data):
    """Writes bytes that were not ours to the real error stream."""
    while data:
        try:
            n = os.write(2, data)
        except OSError:
            return
        data = data[n:]
