#include "boundary/dispatch.h"

#include <new>

#include "boundary/frame.h"
#include "netfeat.h"

namespace netfeat {

int dispatch_export(const char* name, FastPath fast, ExactPath exact, const char* first,
                    const char* second, char** out) noexcept {
    // A null text or out-parameter is outside the contract: the call fails
    // without reading or writing through it.
    if (first == nullptr || out == nullptr) {
        if (name != nullptr)
            report_failure(name, "null argument");
        return NETFEAT_FAILED;
    }
    {
        FastOutput result;
        bool handled = false;
        try {
            handled = fast(first, second, result);
        } catch (const std::bad_alloc& e) {
            if (name != nullptr)
                report_failure(name, e.what());
            return NETFEAT_FAILED;
        } catch (...) {
            handled = false;
        }
        if (handled)
            return result.hand_out(out);
        // A partial text is released before the exact path starts.
    }
    return exact(first, second, out);
}

}  // namespace netfeat
