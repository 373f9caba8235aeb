#include "api/handlers.h"

#include "child/program_digest.h"

namespace helper::api {

std::string HandlePing() { return std::string(child::AllowedProgramDigest); }

std::string RefusalMessage(std::string_view digest) {
  std::string text = "The SHA256 hash of the program requesting execution is: ";
  text += digest;
  text += ". The helper program only allows execution of applications with the SHA256 hash: ";
  text += child::AllowedProgramDigest;
  text += ".";
  return text;
}

std::string HandleStart(const StartParams& params, std::uint64_t account, child::ServiceState& state) {
  // Only a file of the pinned size is opened and read: any other is refused
  // like one that cannot be read, so a refusal never quotes the digest of a
  // file that could not be the allowed program. Its size once held is asked
  // again: it may have changed between the look and the open.
  auto file = child::OpenProgramFile(params.path, account);
  if (!file) return RefusalMessage("");
  if (!child::IsAllowedProgramSize(file.value().Size())) return RefusalMessage("");
  auto digest = child::ComputeProgramDigest(file.value());
  if (!digest) return RefusalMessage("");
  if (!child::IsAllowedProgramDigest(digest.value())) return RefusalMessage(digest.value());

  // The file stays open, and held against writers, until the launch has
  // returned, so what runs is what was hashed. A file that may have changed
  // since (a writer let through by a broken lease) is refused like one that
  // cannot be read, and the running child is left alone.
  std::optional<std::string> outcome = state.slot.ReplaceChild(params.path, params.arg, file.value());
  file.value().ReleaseLock();
  if (!outcome) return RefusalMessage("");
  return std::move(*outcome);
}

std::string HandleStop(child::ServiceState& state) {
  state.slot.StopChild();
  return std::string();
}

std::shared_ptr<const std::string> HandleLogs(const child::ServiceState& state) { return state.logs.SnapshotText(); }

RouteHandlers ServiceRouteHandlers(child::ServiceState& state) {
  return RouteHandlers{
      .ping = HandlePing,
      .start = [&state](const StartParams& params, std::uint64_t account) {
        return HandleStart(params, account, state);
      },
      .stop = [&state] { return HandleStop(state); },
      .logs = [&state] { return HandleLogs(state); },
  };
}

}  // namespace helper::api
