// The four request handlers: plain synchronous functions returning the text
// of a 200 response.
#pragma once

#include <string>

#include "service/hub/routes.h"
#include "service/hub/start_params.h"

namespace helper::hub {

std::string HandlePing();
std::string HandleStart(const StartParams& params);
std::string HandleStop();
std::string HandleLogs();

// The refusal of a program whose digest differs (`digest` empty when the
// file could not be opened or read).
std::string RefusalMessage(std::string_view digest);

// The handlers above, for the route table.
const RouteHandlers& ServiceRouteHandlers();

}  // namespace helper::hub
