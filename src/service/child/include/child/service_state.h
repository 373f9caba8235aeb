// The state the whole service shares: the child slot and the log buffer.
#pragma once

#include "child/child_slot.h"
#include "child/log_buffer.h"

namespace helper::child {

// One per service, created by ServiceMain before the control handler is
// registered and never destroyed: the handler stays registered, and
// StderrReader threads may still append, after the service body has ended.
// Handed to the request handlers and, as the registration's context, to the
// control handler.
//
// Lock order, the one rule for every thread: the ChildSlot lock first, then
// the LogBuffer lock. A failed launch stores its text in `logs` while it
// holds the slot lock; nothing takes the slot lock while holding the
// LogBuffer lock, and the logs request takes only the LogBuffer lock.
struct ServiceState {
  explicit ServiceState(ChildLauncher launcher) : slot(logs, std::move(launcher)) {}

  LogBuffer logs;
  ChildSlot slot;  // declared after `logs`, which it refers to
};

}  // namespace helper::child
