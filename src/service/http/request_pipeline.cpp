/*
 * Judges where a request came from and gathers its body within a bound; once Append has refused
 * octets, Take yields BodyTooLarge from then on.
 */
#include "http/request_pipeline.h"

#include "http/control_server.h"

namespace helper::http {

api::SourceVerdict JudgeRequestSource(std::string_view target, const api::RequestSource& source) {
  return api::JudgeSource(target, source, ControlPort);
}

bool BodyCollector::Append(std::string_view bytes) {
  if (too_large_) return false;
  if (bytes_.size() + bytes.size() > api::kMaxStartBodyBytes) {
    too_large_ = true;
    // Swapping with a temporary gives the memory back at once; clear() would keep the capacity.
    std::string().swap(bytes_);
    return false;
  }
  bytes_.append(bytes);
  return true;
}

api::RequestBody BodyCollector::Take() {
  if (too_large_) return api::BodyTooLarge{};
  return api::BodyRead{std::exchange(bytes_, std::string())};
}

bool ShouldSendContinue(bool client_expects_continue, bool body_complete) {
  return client_expects_continue && !body_complete;
}

}  // namespace helper::http
