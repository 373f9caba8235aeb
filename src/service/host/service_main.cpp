#include "api/handlers.h"
#include "child/service_state.h"
#include "host/service_host.h"
#include "http/control_server.h"
#include "platform/service_manager.h"
#include "runtime.h"

namespace helper::host {
namespace {

// The service body: register the handler, report running once, then serve.
// Every failure is discarded: the routine simply ends.
void RunService(Runtime& runtime, const http::ServerContext& context, child::ServiceState& state) {
  auto handle = platform::RegisterServiceControlHandler(ServiceName, ServiceControlHandler, &state);
  if (!handle) return;
  if (!platform::ReportServiceRunning(handle.value())) return;
  http::RunControlServer(runtime.io(), context);
}

}  // namespace

void ServiceMain(std::uint32_t, wchar_t**) {
  // Never destroyed: the control handler stays registered, and readers may
  // still append, after the service body has ended.
  auto* state = new child::ServiceState(child::PlatformChildLauncher());

  const unsigned processors = platform::LogicalProcessorCount();
  const unsigned start_threads = StartLaneThreadCount(processors);
  std::unique_ptr<Runtime> runtime = Runtime::Create(processors, start_threads);
  if (!runtime) return;  // the runtime cannot be created: nothing is reported

  // Outlives the runtime, whose threads are joined below.
  http::ConnectionRegistry connections(MemoryCeilingBytes);
  http::BlockingLane start_lane(runtime->start_lane(), start_threads);
  http::BlockingLane stop_lane(runtime->stop_lane(), kStopLaneThreads);
  const http::ServerContext context{api::ServiceRouteHandlers(*state), {start_lane, stop_lane}, connections};
  RunService(*runtime, context, *state);
  // Shutting the runtime down drops its remaining tasks and joins its
  // threads, which may still refer to `context`, before `context` goes.
  runtime.reset();
}

}  // namespace helper::host
