/*
 * Produces the reply text for each route. A start opens the file, hashes it and compares the
 * digest, and only then replaces the child. Each refusal returns before ReplaceChild, so a child
 * already running is left alone.
 */
#include "service/hub/handlers.h"

#include "service/hub/child_slot.h"
#include "service/hub/log_buffer.h"
#include "service/hub/program_digest.h"

namespace helper::hub {

std::string HandlePing() { return std::string(AllowedProgramDigest); }

std::string RefusalMessage(std::string_view digest) {
  std::string text = "The SHA256 hash of the program requesting execution is: ";
  text += digest;
  text += ". The helper program only allows execution of applications with the SHA256 hash: ";
  text += AllowedProgramDigest;
  text += ".";
  return text;
}

std::string HandleStart(const StartParams& params) {
  auto file = OpenProgramFile(params.path);
  if (!file) return RefusalMessage("");
  auto digest = ComputeProgramDigest(file.value());
  if (!digest) return RefusalMessage("");
  if (!IsAllowedProgramDigest(digest.value())) return RefusalMessage(digest.value());

  // The file stays open (and, where possible, locked against writers) until
  // the launch has returned, so what runs is what was hashed.
  std::string outcome = ReplaceChild(params.path, params.arg, file.value());
  // Reached after a failed launch too, since ReplaceChild reports failure as text.
  file.value().ReleaseLock();
  return outcome;
}

std::string HandleStop() {
  StopChild();
  return std::string();
}

std::string HandleLogs() { return SnapshotText(); }

const RouteHandlers& ServiceRouteHandlers() {
  // Built on the first call and kept until exit, so the returned reference stays valid for
  // callers.
  static const RouteHandlers handlers{HandlePing, HandleStart, HandleStop, HandleLogs};
  return handlers;
}

}  // namespace helper::hub
