// Reference (b): a simdjson on-demand scan that reads the members an export
// reads, the practical hardware limit for an export's input side.
#ifndef NETFEAT_BENCH_SIMD_SCAN_H
#define NETFEAT_BENCH_SIMD_SCAN_H

#include <cstdint>
#include <string>

#include "workload.h"

namespace netfeat_bench {

// Scans the input as the export reads it, with a parser made for the call
// (an export keeps nothing between calls). Returns a checksum of what it
// read, or throws std::runtime_error on a simdjson error.
std::uint64_t simd_scan(Export e, const Input& input);

// The kernel the on-demand front end was compiled for, and the one the
// simdjson library picks at run time (used for stage 1, the structural
// index), e.g. "icelake" and "icelake".
std::string simd_compiled_kernel();
std::string simd_runtime_kernel();
std::string simd_version();

}  // namespace netfeat_bench

#endif
