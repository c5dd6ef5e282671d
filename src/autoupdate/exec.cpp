#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "autoupdate/autoupdate.h"
#include "streamcapture/process.h"

namespace fp::autoupdate {

namespace {
// Enough for the audit's first 4,096 bytes with room to spare; an updater
// that writes more is not held up, the rest is read and dropped.
constexpr std::size_t kKeepOutput = 64 * 1024;
}  // namespace

ExecResult ExecCmd(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  ExecResult res;
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());

  std::mutex mu;  // guards errout, written on the child's drain thread
  std::string errout;
  streamcapture::ChildOptions co;
  co.OnStderrLine = [&](std::string_view line) {
    std::lock_guard lk(mu);
    if (errout.size() < kKeepOutput) {
      errout.append(line);
      errout.push_back('\n');
    }
  };
  auto child = streamcapture::ChildProcess::Start(argv, std::move(co));
  if (!child) {
    res.Err = child.error();
    return res;
  }
  std::string out;
  {
    streamcapture::PipeReader reader(ctx, (*child)->StdoutFd());
    std::uint8_t buf[4096];
    while (true) {
      auto n = reader.ReadFull(buf, sizeof buf);
      if (!n) {  // the context ended: the child is killed below
        res.Err = n.error();
        break;
      }
      if (out.size() < kKeepOutput) out.append(reinterpret_cast<const char*>(buf), *n);
      if (*n < sizeof buf) break;  // end of its standard output
    }
  }
  streamcapture::ExitStatus st;
  if (res.Err) {
    st = (*child)->Terminate(std::chrono::seconds(5));
  } else {
    st = (*child)->Wait();
  }
  {
    std::lock_guard lk(mu);
    res.Output = out + errout;
  }
  if (!res.Err && !st.Success()) res.Err = Error(st.Text());
  return res;
}

}  // namespace fp::autoupdate
