// Process entry: hand the one-entry service table to the dispatcher and stay
// there for the life of the service.
#include <cstdint>
#include <string>

#include "platform/error_text.h"
#include "platform/service_manager.h"
#include "service/hub/quoted_text.h"
#include "service/windows/service_host.h"

int main() {
  using namespace helper;
  const platform::ServiceTableEntry entry{service::ServiceName, service::ServiceMain};
  auto dispatched = platform::RunServiceDispatcher(entry);
  if (dispatched) return 0;

  const std::uint32_t code = dispatched.error().code;
  platform::WriteStandardErrorLine("Error: Os { code: " + std::to_string(code) +
                                   ", message: " + hub::QuotedText(platform::SystemMessage(code)) + " }");
  return 1;
}
