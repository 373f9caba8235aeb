// The start request's JSON body.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace helper::hub {

struct StartParams {
  std::string path;  // the program file, used unchanged to open and to launch
  std::string arg;   // the single argument; may be empty
};

struct DecodeError {
  std::string text;  // the reader's message, then " at line L column C"
};

// Decodes an object with the string members "path" and "arg" (any order,
// other members ignored, none twice) or an array of exactly two strings.
// Only white space may follow the value.
std::variant<StartParams, DecodeError> DecodeStartParams(std::string_view body);

}  // namespace helper::hub
