// The test build of the command (netfeat-test-passes): between its two
// passes it runs the shell command in NETFEAT_TEST_BETWEEN_PASSES, so that a
// test can rotate or rewrite the log at exactly that point. Never shipped.
#include <cstdlib>

#include "cli/common.h"
#include "cli/input.h"

namespace nfcli {

void between_passes() {
    const char* hook = std::getenv("NETFEAT_TEST_BETWEEN_PASSES");
    if (hook != nullptr && *hook != '\0' && std::system(hook) != 0)
        throw Fatal("NETFEAT_TEST_BETWEEN_PASSES failed");
}

}  // namespace nfcli
