// The four request handlers: plain functions returning the text of a 200
// response, given the service's shared state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/routes.h"
#include "api/start_params.h"
#include "child/service_state.h"

namespace helper::api {

// Never waits: the built-in digest.
std::string HandlePing();
// Blocks: hashes the file, then replaces the child through the slot.
std::string HandleStart(const StartParams& params, std::uint64_t account, child::ServiceState& state);
// Blocks until the child has ended.
std::string HandleStop(child::ServiceState& state);
// Never waits on blocking work: the LogBuffer lock is never held across it.
// The text is the buffer's shared snapshot.
std::shared_ptr<const std::string> HandleLogs(const child::ServiceState& state);

// The refusal of a program whose digest differs (`digest` empty when the
// file could not be opened or read).
std::string RefusalMessage(std::string_view digest);

// The handlers above bound to `state`, for the route table. `state` must
// outlive them.
RouteHandlers ServiceRouteHandlers(child::ServiceState& state);

}  // namespace helper::api
