#include "pprof/server.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/files.h"
#include "pprof/profiles.h"
#include "core/strings.h"
#include "runtimeinfo/runtimeinfo.h"
#include "taskleak/taskleak.h"

namespace fp::pprof {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

std::string ListenError(const std::string& addr, const std::string& what) { return "listen tcp " + addr + ": " + what; }

// Binds a throw-away socket to learn the precise reason a listener cannot
// open (the HTTP library reports only success or failure).
Status ProbeBind(const std::string& addr, const ListenAddr& la) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  std::string port = std::to_string(la.Port);
  int rc = ::getaddrinfo(la.Host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(ListenError(addr, "lookup " + la.Host + ": " + ::gai_strerror(rc)));
  std::string err = "bind: no usable address";
  bool ok = false;
  for (auto* rp = res; rp != nullptr && !ok; rp = rp->ai_next) {
    int fd = ::socket(rp->ai_family, rp->ai_socktype | SOCK_CLOEXEC, rp->ai_protocol);
    if (fd < 0) {
      err = "socket: " + ErrnoText(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, rp->ai_addr, rp->ai_addrlen) == 0 && ::listen(fd, 1) == 0) {
      ok = true;
    } else {
      err = "bind: " + ErrnoText(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (!ok) return Fail(ListenError(addr, err));
  return Ok();
}

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d != nullptr) ? d : name;
  std::free(d);
  return out;
}

// "0x1234+0x5678": each address the dynamic linker can name, one a line.
std::string Symbols(std::string_view list) {
  std::string out = "num_symbols: 1\n";
  for (const auto& word : Split(list, '+')) {
    std::string_view w = word;
    if (w.starts_with("0x") || w.starts_with("0X")) w.remove_prefix(2);
    uintptr_t a = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), a, 16);
    if (w.empty() || ec != std::errc() || p != w.data() + w.size()) continue;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(a), &info) == 0 || info.dli_sname == nullptr) continue;
    out += fmt::format("{:#x} {}\n", a, Demangle(info.dli_sname));
  }
  return out;
}

std::string HeapText() {
  runtimeinfo::MemoryStats m = runtimeinfo::ReadMemoryStats();
  return fmt::format(
      "heap_inuse_bytes: {}\nheap_sys_bytes: {}\nheap_free_bytes: {}\nheap_releasable_bytes: {}\n"
      "mmapped_bytes: {}\nresident_bytes: {}\nnum_cpu: {}\nmachine_memory_bytes: {}\n",
      m.HeapInuse, m.HeapSys, m.HeapFree, m.HeapReleasable, m.Mmapped, m.ResidentBytes, runtimeinfo::NumCPU(),
      runtimeinfo::MachineMemoryBytes());
}

std::string ThreadsText(const std::string& root) {
  auto threads = taskleak::Threads(root);
  std::string out = fmt::format("threads: {}\n", threads.size());
  for (const auto& t : threads) out += fmt::format("{}\t{}\t{}\n", t.ID, t.State.empty() ? "?" : t.State, t.Name);
  return out;
}

std::string IndexText(const std::string& root) {
  return fmt::format(
      "/debug/pprof/\n\n"
      "profile\tCPU profile, gperftools format (?seconds=N, default 30){}\n"
      "heap\tlive-heap profile, gperftools format (?seconds=N, default 10){}; ?debug=1: allocator figures as text\n"
      "threads\tthe {} running threads with their states and names\n"
      "cmdline\tthe command line\n"
      "symbol\tnames of program addresses (POST or ?0xADDR+0xADDR)\n"
      "trace\texecution trace (not available in this process)\n",
      CPUProfilerAvailable() ? "" : " (not available in this process)",
      HeapProfilerAvailable() ? "" : " (not available in this process)", taskleak::Threads(root).size());
}

// The "seconds" query parameter: the default when absent, else a whole
// number from 1 to kMaxProfileSeconds.
std::optional<Duration> ProfileSeconds(const httplib::Request& req, int def) {
  if (!req.has_param("seconds")) return std::chrono::seconds(def);
  const std::string v = req.get_param_value("seconds");
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1 || n > kMaxProfileSeconds) {
    return std::nullopt;
  }
  return std::chrono::seconds(n);
}

void SendProfile(httplib::Response& res, const Result<std::string>& prof, const char* name) {
  if (!prof) {
    res.status = Is(prof.error(), ErrUnavailable()) ? 501 : Is(prof.error(), ErrBusy()) ? 409 : 500;
    res.set_content(prof.error().Text() + "\n", kText);
    return;
  }
  res.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  res.set_content(*prof, "application/octet-stream");
}

void BadSeconds(httplib::Response& res) {
  res.status = 400;
  res.set_content(fmt::format("seconds must be a whole number from 1 to {}\n", kMaxProfileSeconds), kText);
}

}  // namespace

Result<ListenAddr> ParseListenAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(ListenError(addr, "address " + addr + ": missing port in address"));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail(ListenError(addr, "address " + addr + ": too many colons in address"));
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return Fail(ListenError(addr, "address " + addr + ": invalid port"));
  }
  // Without a host the endpoint stays on loopback: it has no login, so
  // other interfaces only when the address names them.
  if (host.empty()) host = "127.0.0.1";
  return ListenAddr{host, p};
}

struct Server::Impl {
  std::string root;
  httplib::Server http;
  bool bound = false;
  // Ends the profile waits of open requests when the server stops.
  std::stop_source stopping;
};

Server::Server(std::string proc_root) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(proc_root);
  auto& s = impl_->http;
  const std::string root = impl_->root;
  s.set_read_timeout(std::chrono::seconds(5));
  s.set_keep_alive_timeout(5);
  s.new_task_queue = [] { return new httplib::ThreadPool(4); };
  s.Get("/debug/pprof/", [root](const httplib::Request&, httplib::Response& res) {
    res.set_content(IndexText(root), kText);
  });
  s.Get("/debug/pprof/cmdline", [root](const httplib::Request&, httplib::Response& res) {
    auto text = ReadFile(root + "/self/cmdline");
    res.set_content(text ? *text : std::string(), kText);
  });
  auto symbol = [](const httplib::Request& req, httplib::Response& res) {
    std::string list = req.method == "POST" ? req.body : std::string();
    if (list.empty()) {
      // The query string itself is the address list.
      auto q = req.target.find('?');
      if (q != std::string::npos) list = req.target.substr(q + 1);
    }
    res.set_content(Symbols(list), kText);
  };
  s.Get("/debug/pprof/symbol", symbol);
  s.Post("/debug/pprof/symbol", symbol);
  auto unavailable = [](const char* what) {
    return [what](const httplib::Request&, httplib::Response& res) {
      res.status = 501;
      res.set_content(std::string(what) + " is not available in this process\n", kText);
    };
  };
  const std::stop_token stop = impl_->stopping.get_token();
  s.Get("/debug/pprof/profile", [stop](const httplib::Request& req, httplib::Response& res) {
    auto d = ProfileSeconds(req, 30);
    if (!d) return BadSeconds(res);
    SendProfile(res, CPUProfile(Context::FromStopToken(stop), *d), "profile");
  });
  s.Get("/debug/pprof/trace", unavailable("execution tracing"));
  s.Get(R"(/debug/pprof/([^/]+))", [root, stop](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (name == "heap") {
      if (req.get_param_value("debug") == "1") {
        res.set_content(HeapText(), kText);
        return;
      }
      auto d = ProfileSeconds(req, 10);
      if (!d) return BadSeconds(res);
      SendProfile(res, HeapProfile(Context::FromStopToken(stop), *d), "heap");
    } else if (name == "threads") {
      res.set_content(ThreadsText(root), kText);
    } else {
      res.status = 404;
      res.set_content("Unknown profile\n", kText);
    }
  });
}

Server::~Server() {
  impl_->stopping.request_stop();
  if (impl_->http.is_running()) impl_->http.stop();
}

Result<int> Server::Listen(const std::string& addr) {
  auto la = ParseListenAddr(addr);
  if (!la) return Fail(la.error());
  if (la->Port != 0) {
    if (auto st = ProbeBind(addr, *la); !st) return Fail(st.error());
    if (!impl_->http.bind_to_port(la->Host, la->Port)) return Fail(ListenError(addr, "bind failed"));
    impl_->bound = true;
    return la->Port;
  }
  int port = impl_->http.bind_to_any_port(la->Host);
  if (port < 0) return Fail(ListenError(addr, "bind failed"));
  impl_->bound = true;
  return port;
}

Status Server::Serve(const Context& ctx) {
  if (!impl_->bound) return Fail("pprof: serve: not listening");
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;
  bool served_ok = true;
  std::jthread t([&] {
    pthread_setname_np(pthread_self(), "pprof");
    bool ok = impl_->http.listen_after_bind();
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
      impl_->bound = false;
      if (!served_ok) return Fail("pprof: serve: accept failed");
      return Ok();  // closed without us: nothing to report
    }
  }
  // The library ignores a stop that comes before its loop started.
  while (!impl_->http.is_running()) {
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, std::chrono::milliseconds(1), [&] { return ended; })) break;
  }
  // Stopping closes the listener; the pool lets open requests finish (each
  // bounded by the 5 s read and keep-alive limits, a profile cut short).
  impl_->stopping.request_stop();
  impl_->http.stop();
  t.join();
  impl_->bound = false;
  return ctx.Err();
}

Status Run(const Context& ctx, const std::string& addr, std::optional<logging::Logger> logger) {
  logging::Logger log = logger ? *logger : logging::Default();
  Server server;
  auto port = server.Listen(addr);
  if (!port) return Fail(port.error());
  log.Info("pprof endpoint listening", {{"component", "pprof"}, {"addr", addr}});
  return server.Serve(ctx);
}

}  // namespace fp::pprof
