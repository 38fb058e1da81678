"""ctypes declarations of libnetfeat_reader.so (include/netfeat_reader.h)."""
import ctypes
from ctypes import POINTER, c_char_p, c_int, c_size_t, c_uint, c_uint8, c_uint32, c_uint64, c_void_p

# Protocols in the library's fixed order, and column types.
FLOW, HTTP, DNS, TLS = 0, 1, 2, 3
U64, I64, F64 = 0, 1, 2
# Feature sets, in the reader's order (1 << index is a set's bit).
FEATURE_SETS = ("spec", "content", "context")

# Kinds of bad-line records, by their names in the package.
KINDS = ("bad_line", "event_rejected", "no_section", "line_too_long", "read_error")
NO_SECTION = 2

_SIGNATURES = {
    "netfeat_reader_new": (c_void_p, []),
    "netfeat_reader_free": (None, [c_void_p]),
    "netfeat_reader_error": (c_char_p, [c_void_p]),
    "netfeat_reader_set_batch_events": (c_int, [c_void_p, c_size_t]),
    "netfeat_reader_set_batch_bytes": (c_int, [c_void_p, c_size_t]),
    "netfeat_reader_set_max_line_bytes": (c_int, [c_void_p, c_size_t]),
    "netfeat_reader_set_protocols": (c_int, [c_void_p, c_uint]),
    "netfeat_reader_set_columns": (c_int, [c_void_p, c_int, c_char_p]),
    "netfeat_reader_set_fields": (c_int, [c_void_p, c_char_p]),
    "netfeat_reader_set_keep_lines": (c_int, [c_void_p, c_int]),
    "netfeat_reader_set_keep_events": (c_int, [c_void_p, c_int]),
    "netfeat_reader_set_feature_sets": (c_int, [c_void_p, c_uint]),
    "netfeat_reader_set_context": (c_int, [c_void_p, POINTER(c_uint32), c_size_t, c_uint32]),
    "netfeat_reader_late_events": (c_uint64, [c_void_p]),
    "netfeat_reader_untimed_events": (c_uint64, [c_void_p]),
    "netfeat_reader_add_file": (c_int, [c_void_p, c_char_p, c_char_p]),
    "netfeat_reader_add_file_range": (c_int, [c_void_p, c_char_p, c_uint64, c_uint64, c_uint64, c_char_p]),
    "netfeat_reader_add_fd": (c_int, [c_void_p, c_int, c_char_p]),
    "netfeat_reader_add_memory": (c_int, [c_void_p, c_void_p, c_size_t, c_uint64, c_char_p]),
    "netfeat_reader_add_events": (c_int, [c_void_p, c_int, c_void_p, c_size_t, c_char_p]),
    "netfeat_reader_inputs": (c_size_t, [c_void_p]),
    "netfeat_reader_input_name": (c_char_p, [c_void_p, c_size_t]),
    "netfeat_reader_bytes_read": (c_uint64, [c_void_p]),
    "netfeat_reader_next": (c_int, [c_void_p, POINTER(c_void_p)]),
    "netfeat_reader_rewind": (c_int, [c_void_p]),
    "netfeat_batch_rows": (c_size_t, [c_void_p, c_int]),
    "netfeat_batch_columns": (c_size_t, [c_void_p, c_int]),
    # A pointer, not c_char_p: a name may hold a NUL byte (its length says).
    "netfeat_batch_column_name": (c_void_p, [c_void_p, c_int, c_size_t]),
    "netfeat_batch_column_name_length": (c_size_t, [c_void_p, c_int, c_size_t]),
    "netfeat_batch_column_type": (c_int, [c_void_p, c_int, c_size_t]),
    "netfeat_batch_column_data": (c_void_p, [c_void_p, c_int, c_size_t]),
    "netfeat_batch_row_inputs": (c_void_p, [c_void_p, c_int]),
    "netfeat_batch_row_lines": (c_void_p, [c_void_p, c_int]),
    "netfeat_batch_field": (
        c_void_p,
        [c_void_p, c_int, c_size_t, POINTER(POINTER(c_uint64)), POINTER(POINTER(c_uint8))],
    ),
    "netfeat_batch_lines": (c_void_p, [c_void_p, c_int, POINTER(POINTER(c_uint64))]),
    "netfeat_batch_events": (c_void_p, [c_void_p, c_int, POINTER(POINTER(c_uint64))]),
    "netfeat_batch_bad_lines": (c_size_t, [c_void_p]),
    "netfeat_batch_bad_line": (
        c_int,
        [c_void_p, c_size_t, POINTER(c_int), POINTER(c_uint32), POINTER(c_uint64), POINTER(c_char_p)],
    ),
    "netfeat_batch_other_types": (c_size_t, [c_void_p]),
    "netfeat_batch_other_type": (c_int, [c_void_p, c_size_t, POINTER(c_void_p), POINTER(c_uint64)]),
    "netfeat_batch_other_type_length": (c_size_t, [c_void_p, c_size_t]),
    "netfeat_batch_lines_read": (c_uint64, [c_void_p]),
}


def declare(lib):
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


__all__ = ["declare", "ctypes"]
