// Process entry: prepare the process, then hand the one-entry service table
// to the dispatcher and stay there for the life of the service.
#include <cstdint>
#include <string>

#include "api/quoted_text.h"
#include "host/service_host.h"
#include "platform/error_text.h"
#include "platform/process_setup.h"
#include "platform/service_manager.h"

int main() {
  using namespace helper;
  platform::PrepareServiceProcess();
  const platform::ServiceTableEntry entry{host::ServiceName, host::ServiceMain};
  auto dispatched = platform::RunServiceDispatcher(entry);
  if (dispatched) return 0;

  const std::uint32_t code = dispatched.error().code;
  platform::WriteStandardErrorLine("Error: Os { code: " + std::to_string(code) +
                                   ", message: " + api::QuotedText(platform::SystemMessage(code)) + " }");
  return 1;
}
