"""Finding and loading libnetfeat.so, libnetfeat_reader.so and
libnetfeat_forest.so (the detector's scorer).

The libraries are looked for, in this order:

1. next to the package: in its own folder, then in the library folder of the
   prefix it was installed into by ``cmake --install`` (``_installed.py``,
   written by the install);
2. in the folders of the environment variable ``NETFEAT_LIBRARY_DIR``
   (separated by ``os.pathsep``), for example a build tree's ``build/``;
3. through the system's loader (``LD_LIBRARY_PATH``, ``ldconfig``'s cache).

Loading is lazy: ``import netfeat`` always works, and the first call that
needs a library loads it (once, under a lock).
"""
import ctypes
import os
import threading

from ._errors import LibraryNotFoundError

ENV_VAR = "NETFEAT_LIBRARY_DIR"

_lock = threading.Lock()
_loaded = {}


def _package_dirs():
    here = os.path.dirname(os.path.abspath(__file__))
    dirs = [here]
    try:
        from . import _installed  # written by cmake --install
    except ImportError:
        pass
    else:
        dirs.append(os.path.normpath(os.path.join(here, _installed.LIBRARY_DIR)))
    return dirs


def _env_dirs():
    value = os.environ.get(ENV_VAR, "")
    return [d for d in value.split(os.pathsep) if d]


def _file_names(stem):
    # The development link first, then the run-time name (SONAME) that an
    # install without development files still has.
    return ["lib%s.so" % stem, "lib%s.so.0" % stem]


def _load(stem):
    tried = []
    errors = []
    for where in (_package_dirs(), _env_dirs()):
        for folder in where:
            for name in _file_names(stem):
                path = os.path.join(folder, name)
                if os.path.exists(path):
                    try:
                        return ctypes.CDLL(path), path
                    except OSError as e:  # found but unloadable: say why
                        errors.append("%s: %s" % (path, e))
            tried.append(folder)
    for name in reversed(_file_names(stem)):
        try:
            return ctypes.CDLL(name), name
        except OSError:
            pass
    env = os.environ.get(ENV_VAR)
    message = (
        "lib%s.so was not found. Looked next to the netfeat package (%s), in %s (%s) "
        "and through the system's loader. Set %s to the folder that holds it, for "
        "example the build tree: %s=$PWD/build, or install the library "
        "(cmake --install build) where the loader finds it."
        % (
            stem,
            ", ".join(tried[: len(_package_dirs())]),
            ENV_VAR,
            "set to %r" % env if env else "not set",
            ENV_VAR,
            ENV_VAR,
        )
    )
    if errors:
        message += " Found but could not load: " + "; ".join(errors)
    raise LibraryNotFoundError(message)


def _declare_core(lib):
    text_fn = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    for name in (
        "extract_flow_features_json",
        "extract_http_features_json",
        "extract_dns_features_json",
        "extract_tls_features_json",
        "tag_anomalies_json",
        "extract_meta_features_json",
    ):
        fn = getattr(lib, name)
        fn.argtypes = text_fn
        fn.restype = ctypes.c_int
    lib.free_allocated.argtypes = [ctypes.c_void_p]
    lib.free_allocated.restype = None


def _get(name, declare):
    """The library `name`, loaded and declared on first use."""
    lib = _loaded.get(name)
    if lib is None:
        with _lock:
            lib = _loaded.get(name)
            if lib is None:
                lib, path = _load(name)
                declare(lib)
                _loaded[name] = lib
                _loaded[name + "_path"] = path
    return lib


def core():
    """libnetfeat.so, loaded on first use."""
    return _get("netfeat", _declare_core)


def reader():
    """libnetfeat_reader.so, loaded on first use.

    libnetfeat.so is loaded first: the reader depends on it, and the
    loader satisfies that dependency with the copy already in the process,
    so an installed pair works wherever it was installed.
    """
    core()
    from ._reader_api import declare

    return _get("netfeat_reader", declare)


def _declare_forest(lib):
    p = ctypes.c_void_p
    size = ctypes.c_size_t
    lib.netfeat_forest_pack.argtypes = [size, p, p, p, p, p, p, ctypes.c_int64, p, p, p]
    lib.netfeat_forest_pack.restype = ctypes.c_int
    lib.netfeat_forest_depths.argtypes = [p, p, p, p, size, p, size, size, p]
    lib.netfeat_forest_depths.restype = None


def forest():
    """libnetfeat_forest.so (the isolation forest's walk), loaded on first use."""
    return _get("netfeat_forest", _declare_forest)


def library_paths():
    """The paths the libraries were loaded from (those loaded so far)."""
    return {k[: -len("_path")]: v for k, v in _loaded.items() if k.endswith("_path")}
