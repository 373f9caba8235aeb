// Windows backend. Implementation here must contain only Win32 code.
#include "platform/process_setup.h"

namespace helper::platform {

// Windows has no SIGPIPE, and a standard handle the service lacks is given
// to the child as none (LaunchProcess), so nothing needs preparing.
void PrepareServiceProcess() {}

void ReturnFreedMemory() {}

}  // namespace helper::platform
