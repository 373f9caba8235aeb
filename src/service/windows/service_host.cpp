#include "service/windows/service_host.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "platform/service_manager.h"
#include "service/hub/child_slot.h"
#include "service/hub/control_server.h"

namespace helper::service {
namespace {

namespace asio = boost::asio;

// The service body: register the handler, report running once, then serve.
// Every failure is discarded: the routine simply ends.
void RunService(asio::io_context& workers) {
  auto handle = platform::RegisterServiceControlHandler(ServiceName, ServiceControlHandler, nullptr);
  if (!handle) return;
  if (!platform::ReportServiceRunning(handle.value())) return;
  hub::RunControlServer(workers);
}

}  // namespace

ControlDecision DecideControl(std::uint32_t control) {
  if (control == kControlStop) return {ControlAction::kStop, kNoError};
  if (control == kControlInterrogate) return {ControlAction::kAnswer, kNoError};
  return {ControlAction::kAnswer, kErrorCallNotImplemented};
}

std::uint32_t ServiceControlHandler(std::uint32_t control, std::uint32_t, void*, void*) {
  const ControlDecision decision = DecideControl(control);
  if (decision.action == ControlAction::kAnswer) return decision.result;
  // From here on no start request can launch a child that would outlive
  // the service.
  hub::StopChildForShutdown();
  platform::EndProcess(0);
}

void ServiceMain(std::uint32_t, wchar_t**) {
  const unsigned worker_count = platform::LogicalProcessorCount();
  asio::io_context workers(static_cast<int>(worker_count));
  auto keep_running = asio::make_work_guard(workers);
  std::vector<std::thread> threads;
  try {
    threads.reserve(worker_count);
    for (unsigned i = 0; i < worker_count; ++i) threads.emplace_back([&workers] { workers.run(); });
  } catch (...) {
    // The runtime cannot be created: nothing is reported.
    workers.stop();
    for (auto& thread : threads) thread.join();
    return;
  }

  RunService(workers);

  // Shut the runtime down: remaining tasks are dropped, the workers end.
  keep_running.reset();
  workers.stop();
  for (auto& thread : threads) thread.join();
}

}  // namespace helper::service
