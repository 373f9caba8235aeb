// Process entry: hand the one-entry service table to the dispatcher and stay
// there for the life of the service.
#include <cstdint>
#include <string>

#include "platform/error_text.h"
#include "platform/service_manager.h"
#include "service/windows/service_host.h"

namespace {

// The message as a quoted string, with backslashes, quotes and control
// characters escaped.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
          out.push_back(kHex[c & 0x0f]);
          out += "}";
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

int main() {
  using namespace helper;
  const platform::ServiceTableEntry entry{service::ServiceName, service::ServiceMain};
  auto dispatched = platform::RunServiceDispatcher(entry);
  if (dispatched) return 0;

  const std::uint32_t code = dispatched.error().code;
  platform::WriteStandardErrorLine("Error: Os { code: " + std::to_string(code) +
                                   ", message: " + Quoted(platform::SystemMessage(code)) + " }");
  return 1;
}
