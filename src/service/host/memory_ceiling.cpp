// Built into each service executable: the one memory ceiling it has.
#include "host/service_host.h"
#include "http/connection_registry.h"

namespace helper::host {

#ifdef HELPER_MEMORY_CEILING_BYTES
const std::size_t MemoryCeilingBytes = HELPER_MEMORY_CEILING_BYTES;  // a service built for tests
#else
const std::size_t MemoryCeilingBytes = http::kDefaultMemoryCeilingBytes;
#endif

}  // namespace helper::host
