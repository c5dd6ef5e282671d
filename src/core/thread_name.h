#pragma once
// Every thread the agent starts carries the name of the component that
// started it, so that the threads grouped by name (the task-leak origins,
// `top -H`, a debugger) show which component owns them and which one grows.
// A thread that is not named keeps the name of the thread that created it.
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace fp {

// The kernel keeps at most 15 bytes of a thread's name; a longer one is cut.
inline constexpr std::size_t kMaxThreadName = 15;

// The name as the kernel will keep it: cut to kMaxThreadName bytes.
std::string ThreadNameOf(std::string_view name);

// Names the calling thread (cut to kMaxThreadName bytes) and gives it an
// alternate signal stack (EnsureSignalStack). An empty name leaves the
// thread's name as it is.
void NameThread(std::string_view name);

// Names another running thread of this process, as NameThread does.
void NameThread(std::jthread& t, std::string_view name);

// Starts a std::jthread named name that runs body; body may take the
// thread's std::stop_token as its one argument. The thread is named both by
// its starter and by itself as it starts, so that neither a reader of the
// process's threads nor the body ever sees it under its starter's name.
template <typename F>
std::jthread NamedThread(std::string_view name, F&& body) {
  std::jthread t([name = ThreadNameOf(name), body = std::forward<F>(body)](std::stop_token st) mutable {
    NameThread(name);
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      std::invoke(body, std::move(st));
    } else {
      std::invoke(body);
    }
  });
  NameThread(t, name);
  return t;
}

}  // namespace fp
