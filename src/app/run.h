#pragma once

namespace fp::app {

// Runs the agent and returns the process exit status.
int Main();

}  // namespace fp::app
