#pragma once
#include "core/error.h"

namespace fp::app {

// The composition root: runs the start-up steps in their fixed order, then
// waits for SIGINT or SIGTERM. Returns the error of a fatal start-up step,
// or no error after a clean shutdown.
Status Run();

// The process entry: sets the file-creation mask, calls Run and maps its
// result to the exit status (0 for no error or a cancellation, else 1 after
// logging "agent exited" through the default logger).
int Main();

}  // namespace fp::app
