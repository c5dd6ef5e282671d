#include "httplisten/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/thread_name.h"

namespace fp::httplisten {
namespace {

std::string ListenError(const std::string& addr, const std::string& what) { return "listen tcp " + addr + ": " + what; }

}  // namespace

Result<int> Listener::Bind(const std::string& addr) {
  auto la = ParseListenAddr(addr);
  if (!la) return Fail(la.error());
  // SO_REUSEADDR rather than the library's SO_REUSEPORT: the connections a
  // stopped agent closed linger in TIME_WAIT with their listener's options,
  // and only with SO_REUSEADDR on both can the next start (and the busy-port
  // probe below) bind the port again at once instead of a minute later.
  // SO_REUSEPORT would also let a second process share the port unnoticed.
  http_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (la->Port != 0) {
    if (auto st = ProbeBind(la->Host, la->Port); !st) return Fail(ListenError(addr, st.error().Text()));
    if (!http_.bind_to_port(la->Host, la->Port)) return Fail(ListenError(addr, "bind failed"));
    bound_ = true;
    return la->Port;
  }
  int port = http_.bind_to_any_port(la->Host);
  if (port < 0) return Fail(ListenError(addr, "bind failed"));
  bound_ = true;
  return port;
}

Status Listener::Serve(const Context& ctx, const std::function<void()>& before_stop) {
  if (!bound_) return Fail(name_ + ": serve: not listening");
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;
  bool served_ok = true;
  std::string thread_name = name_.substr(0, 15);
  std::jthread t([&] {
    NameThread(thread_name);
    bool ok = http_.listen_after_bind();
    std::lock_guard lk(mu);
    served_ok = ok;
    ended = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    ctx.Wait(cv, lk, [&] { return ended; });
    if (ended) {
      lk.unlock();
      t.join();
      bound_ = false;
      if (before_stop) before_stop();
      if (!served_ok) return Fail(name_ + ": serve: accept failed");
      return Ok();  // closed without us: nothing to report
    }
  }
  if (before_stop) before_stop();
  // The library ignores a stop that comes before its loop started.
  while (!http_.is_running()) {
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, std::chrono::milliseconds(1), [&] { return ended; })) break;
  }
  // Stopping closes the listener; the pool lets open requests finish.
  http_.stop();
  t.join();
  bound_ = false;
  return ctx.Err();
}

}  // namespace fp::httplisten
