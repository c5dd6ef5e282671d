#pragma once
// Included once by each agent executable's main.
#if defined(__SANITIZE_ADDRESS__)
// The model runtime keeps a few bytes of a provider library it failed to
// open until the process ends; that is the runtime's, not ours, and would
// turn every sanitizer run of the agent into a failed exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
#endif
