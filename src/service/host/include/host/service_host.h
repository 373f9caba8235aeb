// The service host: the service main routine, the service body, and the
// control handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace helper::host {

inline constexpr std::string_view ServiceName = "quorvantixHelperService";

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

// What clients may make the service hold, all connections together
// (http::ConnectionRegistry). Defined by each service executable: the
// default, or a lower one that a service built for tests sets.
extern const std::size_t MemoryCeilingBytes;

// Started by the dispatcher on a thread of its own: creates the service's
// state (never destroyed) and the runtime, runs RunService on this thread,
// then shuts the runtime down. Arguments are not used.
void ServiceMain(std::uint32_t argc, wchar_t** argv);

// Interrogate: 0. Stop: stops the child, then ends the process with status 0
// (does not return). Every other code: 120. Only the code decides; `context`
// is the service's state (child::ServiceState), given at registration.
std::uint32_t ServiceControlHandler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                    void* context);

// What ServiceControlHandler does for a code, apart from doing it.
enum class ControlAction { kStop, kAnswer };
struct ControlDecision {
  ControlAction action;
  std::uint32_t result;  // the answer when action is kAnswer
};
ControlDecision DecideControl(std::uint32_t control);

}  // namespace helper::host
