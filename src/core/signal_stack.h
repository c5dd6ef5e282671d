#pragma once
// A thread whose own stack is used up (runaway recursion, a huge frame)
// can still run a fatal-signal handler only on a stack of its own: the
// crash report is written there, where a handler on the exhausted stack
// would fault again and the kernel would end the process with nothing
// said. Every thread the agent starts through NamedThread or that names
// itself (NameThread) gets one, and so does the thread that installs the
// crash handlers; threads started inside libraries keep what they have.
namespace fp {

// Gives the calling thread an alternate signal stack, unless it has one
// (a sanitizer's, or one from an earlier call). The stack is mapped with a
// guard page below it and released when the thread ends. False when it
// could not be mapped or installed (the thread runs on without one).
bool EnsureSignalStack();

}  // namespace fp
