/*
 * Runs the diagnostic server on real loopback sockets and checks its answers through an HTTP
 * client. The server tests call Listen first, since it yields the port the client needs, then run
 * Serve in a BackgroundRun whose Stop() ends the context and hands back Serve's status. Tests that
 * need a CPU profile under way poll CPUProfiling() before acting, because sending a request does
 * not prove the profiler has started. Where the profiler is absent, they expect 501 or skip that
 * wait.
 */
#include "pprof/server.h"

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "pprof/profiles.h"
#include "testing/background_run.h"
#include "testing/ports.h"
#include "testing/tempdir.h"

namespace fp::pprof {
namespace {

using namespace std::chrono_literals;

// The endpoint has no login: an address without a host stays on loopback.
TEST(LoopbackUnlessNamed, OnlyAHostlessAddressChanges) {
  EXPECT_EQ(LoopbackUnlessNamed(":6060"), "127.0.0.1:6060");
  EXPECT_EQ(LoopbackUnlessNamed("0.0.0.0:6060"), "0.0.0.0:6060");
  // A bracketed IPv6 host counts as named although it contains colons, so only a leading ":"
  // triggers the rewrite.
  EXPECT_EQ(LoopbackUnlessNamed("[::1]:6060"), "[::1]:6060");
  EXPECT_EQ(LoopbackUnlessNamed("10.1.2.3:6060"), "10.1.2.3:6060");
}

TEST(ParseListenAddr, Forms) {
  struct Case {
    std::string in;
    std::string host;
    int port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:6060", "127.0.0.1", 6060, true}, {":6060", "0.0.0.0", 6060, true},
      {"[::1]:6060", "::1", 6060, true},           {"localhost:0", "localhost", 0, true},
      {"127.0.0.1", "", 0, false},                 {"127.0.0.1:http", "", 0, false},
      {"127.0.0.1:70000", "", 0, false},           {"::1:6060", "", 0, false},
      {"0.0.0.0:6060", "0.0.0.0", 6060, true},
  };
  for (const auto& c : cases) {
    auto r = ParseListenAddr(c.in);
    // This has to be an ASSERT: the lines below dereference r or read its error according to c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_TRUE(r.error().Text().starts_with("listen tcp " + c.in + ": ")) << r.error().Text();
      continue;
    }
    EXPECT_EQ(r->Host, c.host) << c.in;
    EXPECT_EQ(r->Port, c.port) << c.in;
  }
}

TEST(Server, ServesTheProcessFigures) {
  fp::testing::TempDir proc;
  // The thread list comes from the directories under self/task, so this single entry is the "1
  // running threads" expected below.
  std::filesystem::create_directories(proc.path() / "self" / "task" / "7");
  std::ofstream(proc.path() / "self" / "task" / "7" / "comm") << "capture-worker\n";
  std::ofstream(proc.path() / "self" / "task" / "7" / "stat") << "7 (capture-worker) S 1\n";
  // The explicit length keeps the NUL that ends the argument: 14 characters plus one. Built from
  // the bare literal, the string would stop before it.
  std::ofstream(proc.path() / "self" / "cmdline") << std::string("/usr/bin/agent\0", 15);

  Server server(proc.str());
  // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().Text();
  fp::testing::BackgroundRun serve([&](const Context& ctx) { return server.Serve(ctx); });

  httplib::Client cli("127.0.0.1", *port);
  cli.set_read_timeout(5s);
  auto index = cli.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("the 1 running threads"), std::string::npos) << index->body;

  auto threads = cli.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  // Each line is the thread id, its state and its name, split by tabs; the state comes from stat
  // and the name from comm.
  EXPECT_EQ(threads->body, "threads: 1\n7\tS\tcapture-worker\n");

  // With debug=1 the route answers readable figures. There is no check for the profiler here, so
  // they are expected in builds without gperftools too.
  auto heap = cli.Get("/debug/pprof/heap?debug=1");
  ASSERT_TRUE(heap);
  EXPECT_NE(heap->body.find("num_cpu: "), std::string::npos) << heap->body;
  EXPECT_NE(heap->body.find("resident_bytes: "), std::string::npos) << heap->body;

  auto cmdline = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->body, std::string("/usr/bin/agent\0", 15));

  // The values 0 and 301 sit just outside the accepted 1 to kMaxProfileSeconds (300), and "x" is
  // no number; each must be refused before any profiling starts. A route the server knows but
  // cannot serve gives 501, an unknown one 404.
  struct Status501 {
    const char* path;
    int status;
  } codes[] = {{"/debug/pprof/trace", 501},
               {"/debug/pprof/mutex", 404},
               {"/debug/pprof/profile?seconds=0", 400},
               {"/debug/pprof/profile?seconds=301", 400},
               {"/debug/pprof/heap?seconds=x", 400}};
  for (const auto& c : codes) {
    auto r = cli.Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
  }

  auto sym = cli.Get("/debug/pprof/symbol");
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->body, "num_symbols: 1\n");
  // The address of a function in this process, with the 0x prefix, is something the lookup can
  // resolve.
  std::string addr = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(&::getpid));
  auto looked = cli.Post("/debug/pprof/symbol", addr + "+0x1+junk", "text/plain");
  ASSERT_TRUE(looked);
  // libc may name it by an alias ("__getpid"); 0x1 and junk name nothing.
  EXPECT_TRUE(looked->body.starts_with("num_symbols: 1\n" + addr + " ")) << looked->body;
  EXPECT_TRUE(looked->body.ends_with("getpid\n")) << looked->body;
  // Two line ends mean the count line and one symbol line: entries that resolve to nothing leave
  // no line of their own.
  EXPECT_EQ(std::count(looked->body.begin(), looked->body.end(), '\n'), 2);

  // Ending the context is the normal way out, and Serve reports it as the cancelled error rather
  // than as success.
  Status served = serve.Stop();
  EXPECT_TRUE(Is(served.error(), ErrCanceled()));
  // The listener is closed.
  httplib::Client after("127.0.0.1", *port);
  after.set_connection_timeout(1s);
  EXPECT_FALSE(after.Get("/debug/pprof/"));
}

// Burns CPU on a thread of its own until destroyed, so a CPU profile has
// samples.
class Spinner {
 public:
  Spinner()
      : t_([](std::stop_token st) {
          // volatile keeps the compiler from dropping a loop whose result nobody reads. The
          // arithmetic is unsigned, so overflow wraps and is well defined.
          volatile uint64_t x = 0;
          while (!st.stop_requested()) x = x * 6364136223846793005ULL + 1;
        }) {}

 private:
  // The jthread's destructor requests the stop and joins, so destroying the Spinner ends the loop
  // without further code.
  std::jthread t_;
};

// The CPU profile route answers with a gperftools CPU profile that the
// gperftools reader accepts, and the heap route with a heap profile; where
// the program runs without gperftools (sanitizer builds) both say so.
TEST(Server, ServesGperftoolsProfiles) {
  Server server;
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().Text();
  fp::testing::BackgroundRun serve([&](const Context& ctx) { return server.Serve(ctx); });
  httplib::Client cli("127.0.0.1", *port);
  // The answer comes only after the profile's seconds have passed, so the timeout must be well
  // above the longest profile requested here.
  cli.set_read_timeout(20s);

  // Held in an optional so that reset() can stop the burning as soon as the profile is in, rather
  // than at the end of the test.
  std::optional<Spinner> spin(std::in_place);
  auto prof = cli.Get("/debug/pprof/profile?seconds=1");
  spin.reset();
  ASSERT_TRUE(prof);
  // Both profilers must be missing together; a build with only one of them fails here.
  if (!CPUProfilerAvailable()) {
    EXPECT_EQ(prof->status, 501) << prof->body;
    EXPECT_FALSE(HeapProfilerAvailable());
    auto heap = cli.Get("/debug/pprof/heap?seconds=1");
    ASSERT_TRUE(heap);
    EXPECT_EQ(heap->status, 501);
    (void)serve.Stop();
    return;
  }
  ASSERT_EQ(prof->status, 200) << prof->body;
  EXPECT_EQ(prof->get_header_value("Content-Type"), "application/octet-stream");
  // The binary header: a zero word, the header's word count 3, version 0,
  // then the sampling period in microseconds.
  ASSERT_GE(prof->body.size(), 5 * sizeof(uintptr_t));
  // The header is made of machine words in native byte order. Copying them out avoids reading the
  // string's buffer through a pointer of another type.
  uintptr_t words[4];
  std::memcpy(words, prof->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);

  // google-pprof reads it against this very program.
  fp::testing::TempDir dir;
  const auto file = dir.path() / "cpu.prof";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // google-pprof opens it.
  std::ofstream(file, std::ios::binary) << prof->body;
  const auto out = dir.path() / "report.txt";
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // google-pprof must be on the PATH, or the command fails and so does the test. Its error output
  // goes into the report, which is printed if "Total: " is not found.
  const std::string cmd = "google-pprof --text '" + exe + "' '" + file.string() + "' > '" + out.string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream report(out);
  std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Total: "), std::string::npos) << text;

  // A second CPU profile while one runs is refused, not queued.
  std::jthread first([&] {
    // A client of its own lets this request stay open while cli sends the competing one.
    httplib::Client c2("127.0.0.1", *port);
    c2.set_read_timeout(20s);
    (void)c2.Get("/debug/pprof/profile?seconds=2");
  });
  // Without this wait the second request could reach the profiler first and get 200. The deadline
  // keeps a profile that never starts from hanging the test.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!CPUProfiling() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(CPUProfiling());
  auto again = cli.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409) << again->body;
  // Joining waits for the two-second profile to finish, so the heap request does not overlap it.
  first.join();

  auto heap = cli.Get("/debug/pprof/heap?seconds=1");
  ASSERT_TRUE(heap);
  ASSERT_EQ(heap->status, 200) << heap->body;
  EXPECT_TRUE(heap->body.starts_with("heap profile: ")) << heap->body.substr(0, 200);
  (void)serve.Stop();
}

// A profile in progress ends with the server: shutdown does not wait out
// the profile's seconds.
TEST(Server, ShutdownCutsAProfileShort) {
  Server server;
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().Text();
  fp::testing::BackgroundRun serve([&](const Context& ctx) { return server.Serve(ctx); });
  std::jthread req([&] {
    httplib::Client cli("127.0.0.1", *port);
    // Longer than the 30 s allowed below, so a client that gives up by itself cannot make the test
    // pass.
    cli.set_read_timeout(60s);
    (void)cli.Get("/debug/pprof/profile?seconds=300");
  });
  // Without the profiler the route answers 501 and CPUProfiling() would not turn true, so there is
  // nothing to wait for.
  if (CPUProfilerAvailable()) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!CPUProfiling() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(CPUProfiling());
  }
  const auto start = std::chrono::steady_clock::now();
  (void)serve.Stop();
  req.join();
  // The time covers both Stop() and the client getting its answer; waiting out the requested 300 s
  // would exceed it tenfold.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// Long paths and multipart bodies, which the HTTP library would hand to
// regular expressions that recurse per character, are refused first.
TEST(Server, RefusesLongPathsAndMultipartBodies) {
  Server server;
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  fp::testing::BackgroundRun serve([&](const Context& ctx) { return server.Serve(ctx); });
  httplib::Client cli("127.0.0.1", *port);
  auto r = cli.Get("/debug/pprof/" + std::string(6000, 'a'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 414);
  // The long text is the field name, which travels in the body's part header and not in the path,
  // so the path limit does not catch it.
  httplib::MultipartFormDataItems items{{std::string(6000, 'n'), "x", "", ""}};
  r = cli.Post("/debug/pprof/symbol", items);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
  // An ordinary request still works, so the refusals did not take the server down.
  r = cli.Get("/debug/pprof/threads");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Serve is called on the test's own thread: it must notice a context that has already ended and
// return instead of blocking.
TEST(Server, StopsWhenCancelledBeforeServing) {
  Server server;
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_TRUE(Is(server.Serve(ctx).error(), ErrCanceled()));
}

// The background context is never cancelled, so Run can return here only because listening failed.
TEST(Run, AddressInUseFailsAtOnce) {
  fp::testing::LoopbackListener held;
  ASSERT_TRUE(held.Listening());
  std::string addr = "127.0.0.1:" + std::to_string(held.Port());
  auto st = pprof::Run(Context::Background(), addr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "listen tcp " + addr + ": bind: address already in use");
}

TEST(Run, LogsTheAddressAndServes) {
  auto logs = std::make_shared<logging::CaptureWriter>();
  logging::Logger log(logging::Level::Info, logging::Format::JSON, logs);
  // Run does not report the port it bound, so the test has to choose a free one beforehand.
  int port = fp::testing::UnusedLoopbackPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  fp::testing::BackgroundRun run([&](const Context& ctx) { return pprof::Run(ctx, addr, log); });
  // The log line is the signal that the port is open; connecting earlier could be refused.
  ASSERT_TRUE(logs->WaitFor("pprof endpoint listening"));
  std::string line = logs->Lines().front();
  EXPECT_NE(line.find("\"component\":\"pprof\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"addr\":\"" + addr + "\""), std::string::npos) << line;
  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Get("/debug/pprof/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  Status result = run.Stop();
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
}

}  // namespace
}  // namespace fp::pprof
