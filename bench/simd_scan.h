// Reference (b): a simdjson on-demand scan that reads the members an export
// reads, the practical hardware limit for an export's input side.
#ifndef NETFEAT_BENCH_SIMD_SCAN_H
#define NETFEAT_BENCH_SIMD_SCAN_H

#include <cstdint>
#include <memory>
#include <string>

#include "workload.h"

namespace netfeat_bench {

// Scans inputs as the exports read them. A scanner keeps its parsers (and
// their buffers, sized for the largest input so far) between scans, so
// repeated scans measure the scan alone; a fresh scanner's first scan pays
// for the parser's allocation, as a one-shot parse would.
class SimdScanner {
  public:
    SimdScanner();
    ~SimdScanner();
    SimdScanner(const SimdScanner&) = delete;
    SimdScanner& operator=(const SimdScanner&) = delete;

    // Returns a checksum of what it read; throws std::runtime_error on a
    // simdjson error.
    std::uint64_t scan(Export e, const Input& input);

  private:
    struct Parsers;
    std::unique_ptr<Parsers> parsers_;
};

// The kernel the on-demand front end was compiled for, and the one the
// simdjson library picks at run time (used for stage 1, the structural
// index), e.g. "icelake" and "icelake".
std::string simd_compiled_kernel();
std::string simd_runtime_kernel();
std::string simd_version();

}  // namespace netfeat_bench

#endif
