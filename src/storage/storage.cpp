#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.h"
#include "core/strings.h"
#include "storage/migrations/runner.h"

namespace fp::storage {
namespace {

// "file:" + path, with the characters that a URI reads specially escaped so
// that the path names exactly that file.
std::string FileURI(const std::string& path) {
  std::string u = "file:";
  for (char c : path) {
    switch (c) {
      case '%': u += "%25"; break;
      case '?': u += "%3f"; break;
      case '#': u += "%23"; break;
      default: u.push_back(c);
    }
  }
  return u;
}

// state.db and its -wal/-shm companions are private to the agent's user.
// SQLite gives the companions the database file's own mode, so creating the
// file with 0600 before SQLite does covers all three.
Status PrepareFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("{}: {}", path, ErrnoText(errno)));
  ::fchmod(fd, 0600);
  ::close(fd);
  return Ok();
}

void TightenCompanions(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
}

const char* const kSettings[] = {"PRAGMA cache_size=-32000", "PRAGMA temp_store=MEMORY", "PRAGMA mmap_size=268435456"};

Result<std::string> ReadText(const Context& ctx, DB& db, const char* sql) {
  std::string v;
  auto st = db.QueryRow(ctx, sql, {}, [&](const Row& r) {
    v = r.Text(0);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return v;
}

Result<int64_t> ReadInt(const Context& ctx, DB& db, const char* sql) {
  int64_t v = 0;
  auto st = db.QueryRow(ctx, sql, {}, [&](const Row& r) {
    v = r.Int(0);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return v;
}

Result<AppliedPragmas> ReadPragmas(const Context& ctx, DB& db) {
  AppliedPragmas p;
  auto jm = ReadText(ctx, db, "PRAGMA journal_mode");
  if (!jm) return FailWrap("journal_mode", jm.error());
  p.JournalMode = *jm;
  struct {
    const char* name;
    const char* sql;
    int64_t* out;
  } ints[] = {{"synchronous", "PRAGMA synchronous", &p.Synchronous},
              {"cache_size", "PRAGMA cache_size", &p.CacheSize},
              {"temp_store", "PRAGMA temp_store", &p.TempStore},
              {"mmap_size", "PRAGMA mmap_size", &p.MmapSize}};
  for (auto& i : ints) {
    auto v = ReadInt(ctx, db, i.sql);
    if (!v) return FailWrap(i.name, v.error());
    *i.out = *v;
  }
  return p;
}

}  // namespace

std::string AppliedPragmasJSON(const AppliedPragmas& p) {
  return JsonObject()
      .Str("journal_mode", p.JournalMode)
      .Int("synchronous", p.Synchronous)
      .Int("cache_size", p.CacheSize)
      .Int("temp_store", p.TempStore)
      .Int("mmap_size", p.MmapSize)
      .Text();
}

Result<std::unique_ptr<Storage>> OpenWith(const Context& ctx, const std::string& path, OpenOptions opts) {
  if (auto st = PrepareFile(path); !st) return FailWrap("open sqlite", st.error());
  DBOptions dbo;
  dbo.MaxOpen = 8;
  dbo.SlowLog = opts.SlowQueryLog;
  // Every connection gets the same settings, so that what is read back
  // below describes whichever connection a statement lands on.
  for (const char* s : kSettings) dbo.ExtraPragmas.emplace_back(s);
  auto db = DB::Open(FileURI(path), std::move(dbo));
  if (!db) return FailWrap("open sqlite", db.error());
  struct Closer {
    DB* db;
    ~Closer() {
      if (db) (void)db->Close();
    }
  } closer{&*db};

  if (auto st = db->Ping(ctx); !st) return FailWrap("ping sqlite", st.error());
  for (const char* s : kSettings) {
    if (auto r = db->Exec(ctx, s); !r) return FailWrap(fmt::format("apply pragma {}", Quote(s)), r.error());
  }
  auto pragmas = ReadPragmas(ctx, *db);
  if (!pragmas) return FailWrap("verify pragmas", pragmas.error());
  if (auto st = migrations::Up(ctx, *db); !st) return FailWrap("migrations up", st.error());
  TightenCompanions(path);
  closer.db = nullptr;
  return std::make_unique<Storage>(std::move(*db), opts.SlowQueryLog, std::move(*pragmas));
}

}  // namespace fp::storage
