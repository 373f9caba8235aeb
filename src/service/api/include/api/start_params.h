// The start request's JSON body.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace helper::api {

struct StartParams {
  std::string path;  // the program file, used unchanged to open and to launch
  std::string arg;   // the single argument; may be empty
};

// Decodes an object with the string members "path" and "arg" (any order,
// other members ignored, none twice) or an array of exactly two strings.
// Only white space may follow the value.
// The error's text is the reader's message, then " at line L column C".
platform::Result<StartParams, platform::TextError> DecodeStartParams(std::string_view body);

}  // namespace helper::api
