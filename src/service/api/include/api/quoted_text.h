// Text shown between double quotes in a diagnostic.
#pragma once

#include <string>
#include <string_view>

namespace helper::api {

// `text` between double quotes, with backslashes, double quotes and control
// characters escaped (\n, \r, \t, or \u{hex}); everything else unchanged.
std::string QuotedText(std::string_view text);

}  // namespace helper::api
