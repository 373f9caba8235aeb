// The start route's media-type filter agrees with a second reading of its
// grammar (media_type_model.h), on every Content-Type value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/media_type.h"
#include "check.h"
#include "media_type_model.h"

// Reads the whole input, empty or with any byte values, as one header value and compares the two
// readings in stages: acceptance, then the parts, then the JSON verdict.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using helper::fuzz::Printable;
  const std::string_view value(reinterpret_cast<const char*>(data), size);

  const auto parsed = helper::api::ParseMediaType(value);
  const auto model = helper::fuzz::ModelParseMediaType(value);
  FUZZ_CHECK(parsed.has_value() == model.has_value(),
             Printable(value) + (parsed ? " parsed, the model refuses it" : " refused, the model parses it"));
  if (parsed) {
    // The model lowercases both parts, so for "Text/HTML" the parser must give "text" and "html".
    FUZZ_CHECK(parsed->type == model->type, Printable(parsed->type) + " vs " + Printable(model->type));
    FUZZ_CHECK(parsed->subtype == model->subtype, Printable(parsed->subtype) + " vs " + Printable(model->subtype));
  }
  // Compared for refused values too, where the model says false. It cuts the subtype at its last
  // "+": "application/json+x" counts as JSON, "application/x+json" does not.
  const bool json = helper::api::IsJsonContentType(value);
  FUZZ_CHECK(json == helper::fuzz::ModelIsJson(value), Printable(value) + (json ? " taken as JSON" : " refused"));
  return 0;
}
