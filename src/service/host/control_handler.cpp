#include "child/service_state.h"
#include "host/service_host.h"
#include "platform/service_manager.h"

namespace helper::host {

ControlDecision DecideControl(std::uint32_t control) {
  if (control == kControlStop) return {ControlAction::kStop, kNoError};
  if (control == kControlInterrogate) return {ControlAction::kAnswer, kNoError};
  return {ControlAction::kAnswer, kErrorCallNotImplemented};
}

std::uint32_t ServiceControlHandler(std::uint32_t control, std::uint32_t, void*, void* context) {
  const ControlDecision decision = DecideControl(control);
  if (decision.action == ControlAction::kAnswer) return decision.result;
  // From here on no start request can launch a child that would outlive
  // the service.
  static_cast<child::ServiceState*>(context)->slot.StopChildForShutdown();
  platform::EndProcess(0);
}

}  // namespace helper::host
