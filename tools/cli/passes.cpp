#include "input.h"

namespace nfcli {

// The shipped command runs nothing between its passes.
void between_passes() {}

}  // namespace nfcli
