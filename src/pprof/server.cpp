/*
 * Serves profiles, the thread list, the command line and symbol names over HTTP, through handlers
 * registered once in the constructor and run on a small worker pool. A pre-routing check turns
 * away long paths and multipart bodies before a route pattern is tried. The profile handlers block
 * their worker for the requested seconds, under contexts tied to one shared stop source. The
 * destructor and the callback given to the listener both trigger it, so a shutdown need not wait
 * out a long profile. Listen has to succeed before Serve, the order Run follows.
 */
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

#include "core/files.h"
#include "httplisten/listener.h"
#include "pprof/profiles.h"
#include "core/strings.h"
#include "runtimeinfo/runtimeinfo.h"
#include "taskleak/taskleak.h"

namespace fp::pprof {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr std::size_t kMaxPathBytes = 256;

// Names that are not mangled C++ names, such as those of C functions, make the demangler fail and
// are returned unchanged. The demangler's buffer is malloc'd, so it is freed once copied; free
// accepts the null of a failure.
std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d != nullptr) ? d : name;
  std::free(d);
  return out;
}

// "0x1234+0x5678": each address the dynamic linker can name, one a line.
std::string Symbols(std::string_view list) {
  // The 1 does not count the lines below: pprof readers take a nonzero number to mean that symbol
  // lookup is supported.
  std::string out = "num_symbols: 1\n";
  for (const auto& word : Split(list, '+')) {
    std::string_view w = word;
    // from_chars does not accept a 0x prefix in base 16, so it is removed first.
    if (w.starts_with("0x") || w.starts_with("0X")) w.remove_prefix(2);
    uintptr_t a = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), a, 16);
    // A word must be a hexadecimal number to its last character. "0x12g" stops at the g and is
    // skipped, as is a number too large for an address; the other words are still looked up.
    if (w.empty() || ec != std::errc() || p != w.data() + w.size()) continue;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(a), &info) == 0 || info.dli_sname == nullptr) continue;
    out += fmt::format("{:#x} {}\n", a, Demangle(info.dli_sname));
  }
  return out;
}

// These figures need no profiler, so they can be had even where a heap profile is unavailable.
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
  // An empty state is shown as "?" so that the tab-separated columns stay filled.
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
  // The end pointer check refuses trailing text: "10s" parses as 10 but stops at the s. An empty
  // value, "0", "+5" and numbers that overflow int are refused too, and the caller answers those
  // with 400 instead of using the default.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1 || n > kMaxProfileSeconds) {
    return std::nullopt;
  }
  return std::chrono::seconds(n);
}

void SendProfile(httplib::Response& res, const Result<std::string>& prof, const char* name) {
  if (!prof) {
    // An absent profiler gives 501, a profile already in progress 409, and other failures, such as
    // an unreadable profile file, 500.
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

// The listener holds a reference to http, so http must stay declared before it: members are built
// in this order and destroyed in reverse.
struct Server::Impl {
  std::string root;
  httplib::Server http;
  httplisten::Listener listener{http, "pprof"};
  // Ends the profile waits of open requests when the server stops.
  std::stop_source stopping;
};

std::string LoopbackUnlessNamed(const std::string& addr) {
  // No login guards the endpoint: without a host it stays on loopback.
  if (addr.starts_with(":")) return "127.0.0.1" + addr;
  // An address that names a host is used as given, which is how the endpoint is opened to other
  // machines.
  return addr;
}

Server::Server(std::string proc_root) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(proc_root);
  auto& s = impl_->http;
  const std::string root = impl_->root;
  s.set_read_timeout(std::chrono::seconds(5));
  s.set_keep_alive_timeout(5);
  // The HTTP library takes ownership of the pool. A profile holds one of the four workers for its
  // whole duration, but since a second one of the same kind is refused at once, at most two
  // workers wait in profiles.
  s.new_task_queue = [] { return new httplib::ThreadPool(4); };
  // The library matches routes and parses multipart bodies with regular
  // expressions that recurse once per character of their input: a long
  // path or a multipart body (which any web page may post here) would
  // exhaust a worker's stack. Neither is ever needed here.
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.size() > kMaxPathBytes) {
      res.status = 414;
      res.set_content("path too long\n", kText);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.is_multipart_form_data()) {
      res.status = 415;
      res.set_content("multipart bodies are not accepted\n", kText);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.Get("/debug/pprof/", [root](const httplib::Request&, httplib::Response& res) {
    res.set_content(IndexText(root), kText);
  });
  s.Get("/debug/pprof/cmdline", [root](const httplib::Request&, httplib::Response& res) {
    // The kernel separates the arguments with NUL bytes, and they are sent that way. A file that
    // cannot be read gives an empty body, not an error status.
    auto text = ReadFile(root + "/self/cmdline");
    res.set_content(text ? *text : std::string(), kText);
  });
  auto symbol = [](const httplib::Request& req, httplib::Response& res) {
    std::string list = req.method == "POST" ? req.body : std::string();
    if (list.empty()) {
      // The query string itself is the address list.
      auto q = req.target.find('?');
      // Taken from the raw target because parameter decoding would turn each "+" into a space, and
      // Symbols splits on "+". For "?0x10+0x20" the list is "0x10+0x20". A POST with an empty body
      // ends up here as well.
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
  // Handlers copy the token, which shares the stop state, so they need no pointer back to Impl.
  const std::stop_token stop = impl_->stopping.get_token();
  s.Get("/debug/pprof/profile", [stop](const httplib::Request& req, httplib::Response& res) {
    auto d = ProfileSeconds(req, 30);
    if (!d) return BadSeconds(res);
    SendProfile(res, CPUProfile(Context::FromStopToken(stop), *d), "profile");
  });
  s.Get("/debug/pprof/trace", unavailable("execution tracing"));
  // Routes are tried in the order they were registered, so this pattern has to come last: it also
  // matches "cmdline", "symbol", "profile" and "trace", and would answer them with 404.
  s.Get(R"(/debug/pprof/([^/]+))", [root, stop](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (name == "heap") {
      // Decided before the seconds are parsed, so a debug request neither starts the profiler nor
      // fails on a bad seconds value.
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
  // Wakes profiles that are still sleeping; they then return what they have gathered so far.
  impl_->stopping.request_stop();
  if (impl_->http.is_running()) impl_->http.stop();
}

Result<int> Server::Listen(const std::string& addr) { return impl_->listener.Bind(LoopbackUnlessNamed(addr)); }

// Stopping closes the listener; the pool lets open requests finish (each
// bounded by the 5 s read and keep-alive limits, a profile cut short).
Status Server::Serve(const Context& ctx) {
  return impl_->listener.Serve(ctx, [this] { impl_->stopping.request_stop(); });
}

Status Run(const Context& ctx, const std::string& addr, std::optional<logging::Logger> logger) {
  logging::Logger log = logger ? *logger : logging::Default();
  Server server;
  // Binding comes first, so a failure is returned to the caller before anything is logged as
  // listening. The log shows addr as it was passed in, without the loopback host that Listen may
  // add.
  auto port = server.Listen(addr);
  if (!port) return Fail(port.error());
  log.Info("pprof endpoint listening", {{"component", "pprof"}, {"addr", addr}});
  return server.Serve(ctx);
}

}  // namespace fp::pprof
