/*
 * Holds the settings loader, the file reader and writer, and the setting registry to their rules
 * by running them on small files and injected environments. Put lays down raw bytes, so the reader
 * is checked on text the writer would not produce, and Slurp shows what a write left on disk.
 * Round trips then join the two: what WriteEnvFile takes, ReadEnvFile must give back unchanged.
 * The later tests compare SettingsEnv, which feeds the start-up, with EffectiveValue, which names
 * the value and its source, since the two must agree for the registry's keys.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/known_keys.h"
#include "config/startup_settings.h"
#include "core/files.h"
#include "testing/tempdir.h"

namespace fp::config {
namespace {

namespace fs = std::filesystem;

// Makes the parent directories first, so a test can name a nested path at once. Binary mode keeps
// "\r\n" and NUL bytes as given, and the temporary stream closes at the end of its statement, so
// the text is on disk before the next read.
void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Slurp(const std::string& path) { return ReadFile(path).value(); }

TEST(Load, DefaultsWithoutFileOrEnvironment) {
  testing::TempDir t;
  // The data directory must be set even in a test of defaults: otherwise Load would look in the
  // built-in directory, where a settings file on the test machine could change the results.
  auto c = Load(Env::FromMap({{"PELLWORTH_DATA_DIR", t.str()}}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->DataDir, t.str());
  EXPECT_EQ(c->HTTPListen, "0.0.0.0:8088");
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->LogFormat, "json");
  EXPECT_EQ(c->PingTargets, (std::vector<std::string>{"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4"}));
  EXPECT_FALSE(c->Debug);
  EXPECT_EQ(c->CindralBaseURL, kProductionBaseURL);
  EXPECT_EQ(c->EnrollmentToken, "");
  EXPECT_FALSE(c->EnvFile().has_value());

  // With nothing set at all the data directory is the built-in one.
  if (!fs::exists(EnvFilePath(kDefaultDataDir))) {
    // Runs only where the built-in directory has no settings file, whose values would otherwise
    // take the place of the defaults.
    auto d = Load(Env::FromMap({}));
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->DataDir, kDefaultDataDir);
  }
}

TEST(Load, FileThenEnvironmentThenDefault) {
  testing::TempDir t;
  // An empty value in the file counts as unset, so PELLWORTH_LOG_LEVEL is left to the next source.
  // The single quotes around the token let it hold a blank and are not part of the value.
  Put(EnvFilePath(t.str()),
      "PELLWORTH_HTTP_LISTEN=127.0.0.1:9000\n"
      "PELLWORTH_LOG_LEVEL=\n"
      "PELLWORTH_LOG_FORMAT=text\n"
      "PELLWORTH_ENROLLMENT_TOKEN='tok en'\n");
  auto c = Load(Env::FromMap({{"PELLWORTH_DATA_DIR", t.str()},
                              {"PELLWORTH_HTTP_LISTEN", "0.0.0.0:1"},
                              {"PELLWORTH_LOG_LEVEL", "debug"},
                              {"PELLWORTH_PING_TARGETS", "a , b"},
                              {"PELLWORTH_CINDRAL_BASE_URL", ""}}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->HTTPListen, "127.0.0.1:9000");  // file wins
  EXPECT_EQ(c->LogLevel, "debug");             // empty in the file: the environment
  EXPECT_EQ(c->LogFormat, "text");
  EXPECT_EQ(c->EnrollmentToken, "tok en");
  EXPECT_EQ(c->PingTargets, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->CindralBaseURL, kProductionBaseURL);  // empty in the environment: the default
  ASSERT_TRUE(c->EnvFile().has_value());
  EXPECT_EQ(c->EnvFile()->at("PELLWORTH_LOG_FORMAT"), "text");

  // The same file without the environment's log level: the empty line passes through both sources
  // and ends at the default.
  auto d = Load(Env::FromMap({{"PELLWORTH_DATA_DIR", t.str()}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->LogLevel, "info");
}

TEST(Load, DebugSwitchPicksStagingUnlessBaseURLSet) {
  testing::TempDir t;
  // The blanks and the capital letter check that the switch is trimmed and compared without regard
  // to case: " On " reads as "on".
  auto c = Load(Env::FromMap({{"PELLWORTH_DATA_DIR", t.str()}, {"PELLWORTH_DEBUG", " On "}}));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Debug);
  EXPECT_EQ(c->CindralBaseURL, kStagingBaseURL);
  // Debug only chooses the default base URL, so one that is set explicitly still wins while the
  // switch is on.
  auto d = Load(Env::FromMap(
      {{"PELLWORTH_DATA_DIR", t.str()}, {"PELLWORTH_DEBUG", " On "}, {"PELLWORTH_CINDRAL_BASE_URL", "https://x"}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->CindralBaseURL, "https://x");
}

// The environment's directory serves only to find the file; a PELLWORTH_DATA_DIR line in it then
// becomes the result. The search is not repeated in the new directory, so files cannot chain from
// one to another.
TEST(Load, DataDirNamedInFileReplacesTheOneThatFoundIt) {
  testing::TempDir t;
  std::string moved = t.file("moved");
  Put(EnvFilePath(t.file("first")), "PELLWORTH_DATA_DIR=" + moved + "\n");
  Put(EnvFilePath(moved), "PELLWORTH_LOG_FORMAT=xml\n");  // never read
  auto c = Load(Env::FromMap({{"PELLWORTH_DATA_DIR", t.file("first")}}));
  // Success is itself a check here: "xml" is not an accepted log format, so Load would fail if it
  // went on to read the file in the moved directory.
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->DataDir, moved);
  EXPECT_EQ(c->LogFormat, "json");
  EXPECT_EQ(EnvFilePath(c->DataDir), moved + "/config.env");
}

TEST(Load, Failures) {
  struct Case {
    std::string file;  // empty: no file
    std::map<std::string, std::string> env;
    std::string want;  // error text, or its start when it ends in "*"
  };
  const Case cases[] = {
      {"", {{"PELLWORTH_LOG_LEVEL", "INFO"}}, "invalid PELLWORTH_LOG_LEVEL \"INFO\""},
      {"", {{"PELLWORTH_LOG_LEVEL", "loud"}, {"PELLWORTH_LOG_FORMAT", "xml"}}, "invalid PELLWORTH_LOG_LEVEL \"loud\""},
      {"", {{"PELLWORTH_LOG_FORMAT", "xml"}}, "invalid PELLWORTH_LOG_FORMAT \"xml\""},
      {"", {{"PELLWORTH_PING_TARGETS", " , ,, "}}, "PELLWORTH_PING_TARGETS cannot be empty"},
      {"# c\n\nbroken\n", {}, "config: read env file: config env_file: malformed line 3: \"broken\""},
      {"PELLWORTH_LOG_LEVEL=Warn\n", {}, "invalid PELLWORTH_LOG_LEVEL \"Warn\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A new directory for each case keeps the settings file of one case from reaching the next.
    testing::TempDir t;
    if (!c.file.empty()) Put(EnvFilePath(t.str()), c.file);
    auto env = c.env;
    env["PELLWORTH_DATA_DIR"] = t.str();
    auto r = Load(Env::FromMap(env));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(Load, UnreadableFileFails) {
  testing::TempDir t;
  fs::create_directories(EnvFilePath(t.str()));  // a directory cannot be read as a file
  auto r = Load(Env::FromMap({{"PELLWORTH_DATA_DIR", t.str()}}));
  ASSERT_FALSE(r);
  // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
  // text depends on the system's own reason.
  EXPECT_EQ(r.error().Text().rfind("config: read env file: config env_file: scan: ", 0), 0u) << r.error().Text();
}

TEST(ReadEnvFile, LineRules) {
  testing::TempDir t;
  std::string p = t.file("config.env");
  // Only a "#" at the start of a line makes a comment, so HASH keeps its tail. One matching outer
  // pair of quotes is removed: backslash escapes are decoded inside double quotes and kept as they
  // stand inside single ones. ONE holds a lone quote and MIXED two different ones, so neither has
  // a pair to remove. The line is split at its first "=", so EQ keeps the others. A repeated key
  // takes its last value.
  Put(p,
      "# comment\r\n"
      "  \n"
      "PLAIN = value with spaces  \r\n"
      "HASH=a # b\n"
      "DQ=\"a \\\"q\\\" b\"\n"
      "SQ='it''s'\n"
      "SQRAW='x \\\" y'\n"
      "ONE=\"\n"
      "EMPTYQ=\"\"\n"
      "EQ=a=b=c\n"
      "DUP=first\n"
      "DUP=second\n"
      "MIXED=\"x'\n"
      "LAST=no newline");
  auto r = ReadEnvFile(p);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  const EnvMap want{{"PLAIN", "value with spaces"},
                    {"HASH", "a # b"},
                    {"DQ", "a \"q\" b"},
                    {"SQ", "it''s"},
                    {"SQRAW", "x \\\" y"},
                    {"ONE", "\""},
                    {"EMPTYQ", ""},
                    {"EQ", "a=b=c"},
                    {"DUP", "second"},
                    {"MIXED", "\"x'"},
                    {"LAST", "no newline"}};
  EXPECT_EQ(**r, want);
}

TEST(ReadEnvFile, MissingAndErrors) {
  testing::TempDir t;
  auto missing = ReadEnvFile(t.file("none/config.env"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  Put(t.file("plain"), "x");
  // Here the parent of the path is a plain file, so the open fails for another reason than a
  // missing name, yet the outcome is the same: no file, no error.
  auto notdir = ReadEnvFile(t.file("plain") + "/config.env");
  ASSERT_TRUE(notdir);
  EXPECT_FALSE(notdir->has_value());

  Put(t.file("eq"), "A=1\n=x\n");
  EXPECT_EQ(ReadEnvFile(t.file("eq")).error().Text(), "config env_file: malformed line 2: \"=x\"");

  // The line is 2 + 1048576 = 1048578 bytes, past the 1 MiB limit of 1048576, and fails the whole
  // read instead of being cut short.
  std::string big = "A=" + std::string(1048576, 'x') + "\n";
  Put(t.file("big"), big);
  auto r = ReadEnvFile(t.file("big"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("config env_file: scan: ", 0), 0u) << r.error().Text();
  // The longest line that fits: 2 + 1048574 = 1048576 bytes, exactly the limit, with the line
  // break not counted.
  Put(t.file("fits"), "A=" + std::string(1048574, 'x') + "\n");
  auto f = ReadEnvFile(t.file("fits"));
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ((*f)->at("A").size(), 1048574u);
}

TEST(WriteEnvFile, QuotingOrderAndRoundTrip) {
  testing::TempDir t;
  std::string p = t.file("sub/dir/config.env");
  // B comes first here but A is written first, as the map orders its keys. Blanks, quotes and "#"
  // cause quoting, and so does the empty value; a backslash or "=" alone does not, so D is written
  // bare.
  EnvMap m{{"B", "x y"}, {"A", ""}, {"C", "say \"hi\""}, {"D", "back\\slash=eq"}, {"E", "it's"}, {"F", "a#b"}};
  ASSERT_TRUE(WriteEnvFile(p, m));
  EXPECT_EQ(Slurp(p),
            "# Pellworth configuration (managed by /api/config). Edit via the Settings UI.\n"
            "\n"
            "A=\"\"\n"
            "B=\"x y\"\n"
            "C=\"say \\\"hi\\\"\"\n"
            "D=back\\slash=eq\n"
            "E=\"it's\"\n"
            "F=\"a#b\"\n");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The file can hold the enrollment token, so its mode must give nothing to group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(t.file("sub/dir").c_str(), &st), 0);
  // The process mask can be read only by setting it: the inner call sets 0 and returns the old
  // mask, and the outer call puts that mask back and returns the 0. The mask clears bits from the
  // 0700 asked for at creation.
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~static_cast<unsigned>(::umask(::umask(0))));

  auto back = ReadEnvFile(p);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, m);
  // Saving what was just read must give the same bytes, so repeated saves cannot pile up quotes or
  // escapes.
  std::string first = Slurp(p);
  ASSERT_TRUE(WriteEnvFile(p, **back));
  EXPECT_EQ(Slurp(p), first);
  // No temporary file is left behind.
  int n = 0;
  // The comparison adds 1 for each entry with another name, such as a temporary file that the
  // atomic replacement did not rename away.
  for (const auto& e : fs::directory_iterator(t.file("sub/dir"))) n += e.path().filename() != "config.env";
  EXPECT_EQ(n, 0);
}

TEST(WriteEnvFile, RoundTripsAwkwardValues) {
  testing::TempDir t;
  std::string p = t.file("config.env");
  // Values that a careless writer would change: a value that already looks quoted would lose its
  // quotes on reading if written bare, edge blanks would be trimmed, and a backslash before a
  // quote could be taken for an escape.
  const std::string values[] = {"\"", "\"\"", "'", "''", "\\", "\\\"", "x\\\"y z", " lead", "trail\t", "\"quoted\"",
                                "'single'", "#", "=", "a=b", "ünï", "\\\\\""};
  EnvMap m;
  int i = 0;
  // Numbered keys K0 to K15 keep the values apart, so one file tests them all together.
  for (const auto& v : values) m[fmt::format("K{}", i++)] = v;
  ASSERT_TRUE(WriteEnvFile(p, m));
  auto back = ReadEnvFile(p);
  ASSERT_TRUE(back && back->has_value()) << (back ? "" : back.error().Text());
  EXPECT_EQ(**back, m);
}

TEST(WriteEnvFile, RefusesLineBreaksAndKeepsOldFile) {
  testing::TempDir t;
  std::string p = t.file("config.env");
  ASSERT_TRUE(WriteEnvFile(p, {{"A", "1"}}));
  const std::string before = Slurp(p);
  // Written as it stands, the first value would end its line early and turn its second half into a
  // PELLWORTH_DATA_DIR setting at the next load. The NUL case gives its length of 3 because a
  // string built from the literal alone would stop at "x". The last five put the trouble in the
  // key.
  const EnvMap bad[] = {
      {{"A", "1\nPELLWORTH_DATA_DIR=/etc"}},
      {{"A", "x\ry"}},
      {{"A", std::string("x\0y", 3)}},
      {{"", "v"}},
      {{"A=B", "v"}},
      {{"A\nB", "v"}},
      {{"#A", "v"}},
      {{" A", "v"}},
  };
  for (const auto& m : bad) {
    auto st = WriteEnvFile(p, m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().rfind("config env_file: ", 0), 0u) << st.error().Text();
  }
  // The pairs are checked before the file is replaced, so after all eight refusals the first
  // content is still there, byte for byte.
  EXPECT_EQ(Slurp(p), before);
  EXPECT_EQ(WriteEnvFile(p, {{"A", "1\n2"}}).error().Text(), "config env_file: value of A holds a line break or NUL");
}

TEST(WriteEnvFile, WhatTheWriterTakesTheReaderReadsBackUnchanged) {
  testing::TempDir t;
  std::string p = t.file("config.env");
  struct Case {
    std::string name, value;
  };
  // Vertical tab and form feed count as blanks to a trimming reader, so at the ends of a value
  // they survive only if the writer protects them. The last case is the worst growth: 65536 quotes
  // become 131072 bytes once escaped, still under the file limit of 262144.
  const Case cases[] = {
      {"vertical tab at the ends", "\vx\v"},
      {"form feed at the ends", "\fy\f"},
      {"inner vertical tab and form feed", "a\vb\fc"},
      {"the longest value", std::string(kMaxEnvValueBytes, 'v')},
      {"the longest value of quotes", std::string(kMaxEnvValueBytes, '"')},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(WriteEnvFile(p, {{"A", k.value}}));
    auto back = ReadEnvFile(p);
    ASSERT_TRUE(back && back->has_value()) << (back ? "" : back.error().Text());
    EXPECT_EQ((*back)->at("A"), k.value);
  }
}

TEST(WriteEnvFile, RefusesValuesAndFilesBeyondTheLimitsAndKeepsTheOldFile) {
  testing::TempDir t;
  std::string p = t.file("config.env");
  ASSERT_TRUE(WriteEnvFile(p, {{"A", "1"}}));
  const std::string before = Slurp(p);
  // A value the old limits took (2 MiB) made the next read fail for good.
  auto big = WriteEnvFile(p, {{"A", std::string(2u << 20, 'x')}});
  ASSERT_FALSE(big);
  // The text names the key and the limit, so callers recognise this refusal by the shared error
  // value and not by its wording.
  EXPECT_TRUE(Is(big.error(), ErrEnvTooLarge()));
  EXPECT_EQ(big.error().Text(), "config env_file: value of A is longer than 65536 bytes");
  // One byte past the limit; the longest accepted length is covered by the round-trip test above.
  EXPECT_FALSE(WriteEnvFile(p, {{"A", std::string(kMaxEnvValueBytes + 1, 'x')}}));
  EnvMap many;
  // Each value is just within its own limit, but eight of them make 8 * 65536 = 524288 bytes,
  // twice what a file may hold. This reaches the check on the whole file.
  for (int i = 0; i < 8; ++i) many[fmt::format("K{}", i)] = std::string(kMaxEnvValueBytes, 'x');
  auto file = WriteEnvFile(p, many);
  ASSERT_FALSE(file);
  EXPECT_TRUE(Is(file.error(), ErrEnvTooLarge()));
  EXPECT_EQ(Slurp(p), before);
}

TEST(ReadEnvFile, HandWrittenLinesReadAsTheWriterWouldSaveThem) {
  testing::TempDir t;
  struct Case {
    std::string name, text;
    std::optional<EnvMap> want;  // none: refused as malformed
  };
  // The word export is dropped only when a blank follows it, so "export=1" still sets a key of
  // that name. A carriage return is taken off at the end of a line but refused inside one.
  const Case cases[] = {
      {"export form", "export A=1\nexport\tB=\"x y\"\n", EnvMap{{"A", "1"}, {"B", "x y"}}},
      {"a key named export", "export=1\n", EnvMap{{"export", "1"}}},
      {"CRLF endings", "A=1\r\nB=\"two words\"\r\nC=3", EnvMap{{"A", "1"}, {"B", "two words"}, {"C", "3"}}},
      {"a lone carriage return", "A=x\ry\n", std::nullopt},
      {"a NUL", std::string("A=x\0y\n", 7), std::nullopt},
      {"a key with a blank", "A B=1\n", std::nullopt},
      {"a key with a control byte", "A\vB=1\n", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Put(t.file("config.env"), k.text);
    auto r = ReadEnvFile(t.file("config.env"));
    if (!k.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text().rfind("config env_file: malformed line 1: ", 0), 0u) << r.error().Text();
      // A refused text yields no pairs, so there is nothing to save and read back.
      continue;
    }
    ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().Text());
    EXPECT_EQ(**r, *k.want);
    // What was read saves and reads back the same.
    ASSERT_TRUE(WriteEnvFile(t.file("again.env"), **r));
    EXPECT_EQ(**ReadEnvFile(t.file("again.env")), *k.want);
  }
}

TEST(WriteEnvFile, MkdirFailure) {
  testing::TempDir t;
  Put(t.file("file"), "x");
  // ReadEnvFile treats such a path as having no file, but a write there must fail, or the caller
  // would believe the settings were saved.
  auto st = WriteEnvFile(t.file("file") + "/config.env", {{"A", "1"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "config env_file: mkdir: mkdir " + t.file("file") + ": not a directory");
}

TEST(EffectiveValue, Sources) {
  Env env = Env::FromMap({{"PELLWORTH_HTTP_LISTEN", "1.2.3.4:1"}, {"PELLWORTH_LOG_LEVEL", "warn"}});
  // The log level is set in both sources and the debug switch is empty in the file, so the cases
  // below show the file winning and an empty entry giving way.
  std::optional<EnvMap> file = EnvMap{{"PELLWORTH_LOG_LEVEL", "debug"}, {"PELLWORTH_DEBUG", ""}};
  struct Case {
    const char* key;
    const char* value;
    const char* source;
  };
  // The debug switch is empty in the file and unset in the environment, so the registry's "false"
  // applies. A key outside the registry also reports "default", with an empty value.
  const Case cases[] = {
      {"PELLWORTH_LOG_LEVEL", "debug", "file"},
      {"PELLWORTH_HTTP_LISTEN", "1.2.3.4:1", "os_env"},
      {"PELLWORTH_DEBUG", "false", "default"},
      {"PELLWORTH_SELF_CPU_PCT", "85", "default"},
      {"PELLWORTH_NOT_A_KEY", "", "default"},
  };
  for (const auto& c : cases) {
    auto e = EffectiveValue(file, c.key, env);
    EXPECT_EQ(e.Value, c.value) << c.key;
    EXPECT_EQ(e.Source, c.source) << c.key;
  }
  auto none = EffectiveValue(std::nullopt, "PELLWORTH_LOG_LEVEL", env);
  EXPECT_EQ(none.Value, "warn");
  EXPECT_EQ(none.Source, "os_env");
}

// The start-up reads every registry setting with the precedence the
// settings view shows: the file's non-empty value, then the environment's.
// Settings outside the registry come from the environment alone.
TEST(SettingsEnv, RegistrySettingsFromTheFileOverTheEnvironment) {
  // Walking the registry, instead of naming keys, brings a newly added setting under this check
  // without a change here.
  for (const auto& row : KnownKeys()) {
    SCOPED_TRACE(row.Name);
    const Env env = Env::FromMap({{row.Name, "env-value"}});
    struct Arrangement {
      std::optional<EnvMap> file;
      const char* want;
      const char* source;
    };
    // An empty entry, a file without the key and no file at all must give the same answer, the
    // environment's value.
    const Arrangement arrangements[] = {
        {EnvMap{{row.Name, "file-value"}}, "file-value", "file"},
        {EnvMap{{row.Name, ""}}, "env-value", "os_env"},
        {EnvMap{}, "env-value", "os_env"},
        {std::nullopt, "env-value", "os_env"},
    };
    for (const auto& a : arrangements) {
      EXPECT_EQ(SettingsEnv(a.file, env).Lookup(row.Name), a.want);
      // Asked with the same inputs as SettingsEnv, so a change of precedence in only one of the
      // two fails here.
      auto shown = EffectiveValue(a.file, row.Name, env);
      EXPECT_EQ(shown.Value, a.want);
      EXPECT_EQ(shown.Source, a.source);
    }
  }
  // This key is not in the registry, so its line in the file has no effect even though it is
  // non-empty.
  const Env env = Env::FromMap({{"PELLWORTH_MODELS_DIR", "/env/models"}});
  EXPECT_EQ(SettingsEnv(EnvMap{{"PELLWORTH_MODELS_DIR", "/file/models"}}, env).Lookup("PELLWORTH_MODELS_DIR"),
            "/env/models");
  // An unset variable stays unset and does not become an empty string, so a reader can still apply
  // its own default.
  EXPECT_EQ(SettingsEnv(EnvMap{}, env).Lookup("PELLWORTH_UNSET"), std::nullopt);
}

// A saved non-core setting, through the loader and the start-up reader as
// the agent runs them, over an environment that sets it otherwise.
TEST(SettingsEnv, WhatTheStartReadsIsWhatTheViewShows) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteEnvFile(EnvFilePath(dir.path().string()),
                           {{"PELLWORTH_SPEEDTEST_SERVER_LIST_URL", "http://saved.test/servers.json"},
                            {"PELLWORTH_FRAME_WIDTH_METERS", "12.5"},
                            {"PELLWORTH_WAL_CHECKPOINT_INTERVAL_SECONDS", "600"}}));
  // The server list is set in both places and must come from the file; the heartbeat interval is
  // set only here and must pass through.
  const Env env = Env::FromMap({{"PELLWORTH_DATA_DIR", dir.path().string()},
                                {"PELLWORTH_SPEEDTEST_SERVER_LIST_URL", "http://env.test/servers.json"},
                                {"PELLWORTH_HEARTBEAT_INTERVAL_SECONDS", "30"}});
  auto cfg = Load(env);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto s = ReadStartupSettings(SettingsEnv(cfg->EnvFile(), env), 4);
  EXPECT_EQ(s.SpeedtestServerListURL, "http://saved.test/servers.json");
  EXPECT_FLOAT_EQ(s.FrameWidthMeters, 12.5f);
  EXPECT_EQ(s.WALCheckpointIntervalSeconds, 600);
  EXPECT_EQ(s.HeartbeatIntervalSeconds, 30);
  EXPECT_EQ(EffectiveValue(cfg->EnvFile(), "PELLWORTH_SPEEDTEST_SERVER_LIST_URL", env).Source, "file");
  EXPECT_EQ(EffectiveValue(cfg->EnvFile(), "PELLWORTH_HEARTBEAT_INTERVAL_SECONDS", env).Source, "os_env");
}

// A ping target names a host: a host name or an address, with an optional
// port, in the forms the pinger splits.
TEST(ValidateValue, PingTargetsAreHostsOrAddressesWithAnOptionalPort) {
  auto [row, known] = LookupKnown("PELLWORTH_PING_TARGETS");
  ASSERT_TRUE(known);
  const std::pair<const char*, bool> cases[] = {
      {"1.1.1.1,1.0.0.1", true},
      {"dns.google", true},
      {"dns.google.", true},
      {"probe_1.example.net:443", true},
      {"10.0.0.2:53", true},
      {"2001:db8::1", true},
      {"[2001:db8::1]", true},
      {"[2001:db8::1]:53", true},
      {"[fe80::1%eth0]:53", true},
      {"localhost, 8.8.8.8:53", true},
      {";", false},
      {" ;, ", false},
      {"/", false},
      {"10.0.0.1 10.0.0.2", false},
      {"1.1.1.1,;", false},
      {"host:0", false},
      {"host:65536", false},
      {"host:", false},
      {"host:+53", false},
      {"999.1.1.1", false},
      {"1.2.3", false},
      {"-bad.example", false},
      {"a..b", false},
      {"[2001:db8::1]53", false},
      {"[nothost]:53", false},
      {"http://x", false},
  };
  for (const auto& [value, ok] : cases) {
    SCOPED_TRACE(value);
    auto st = ValidateValue(value, row);
    EXPECT_EQ(st.has_value(), ok) << (st ? "" : st.error().Text());
  }
}

TEST(KnownKeys, Registry) {
  const auto& keys = KnownKeys();
  // The size and the first and last names are fixed here, so adding, removing or moving a setting
  // at either end needs a matching change in this test.
  ASSERT_EQ(keys.size(), 59u);
  EXPECT_EQ(keys.front().Name, "PELLWORTH_HTTP_LISTEN");
  EXPECT_EQ(keys.back().Name, "PELLWORTH_CAMERA_QUALITY_SAMPLE_INTERVAL_SECONDS");
  int shown = 0;
  std::set<std::string> names;
  for (const auto& k : keys) {
    shown += k.Superficial;
    names.insert(k.Name);
    EXPECT_FALSE(k.Description.empty()) << k.Name;
    // The two must go together: an enum without a word list would accept nothing, and a list on
    // another type would suggest a limit that its type does not state.
    EXPECT_EQ(k.Type == KeyTypeEnum, !k.Enum.empty()) << k.Name;
    if (k.Type == KeyTypeEnum) {
      // A default outside its own list would be a value in force that the list itself does not
      // allow.
      EXPECT_NE(std::find(k.Enum.begin(), k.Enum.end(), k.Default), k.Enum.end()) << k.Name;
    }
  }
  // The set drops repeats, so equal counts prove that no name is registered twice.
  EXPECT_EQ(names.size(), 59u);
  EXPECT_EQ(shown, 11);

  auto [lvl, ok] = LookupKnown("PELLWORTH_LOG_LEVEL");
  ASSERT_TRUE(ok);
  EXPECT_EQ(lvl.Type, KeyTypeEnum);
  EXPECT_EQ(lvl.Enum, (std::vector<std::string>{"debug", "info", "warn", "error"}));
  EXPECT_EQ(lvl.Group, "Logging");
  EXPECT_FALSE(lvl.Restart);
  auto [base, ok2] = LookupKnown("PELLWORTH_CINDRAL_BASE_URL");
  ASSERT_TRUE(ok2);
  EXPECT_EQ(base.Default, kProductionBaseURL);
  // The speed test runs only with a server list; the console offers it.
  auto [speed, ok4] = LookupKnown("PELLWORTH_SPEEDTEST_SERVER_LIST_URL");
  ASSERT_TRUE(ok4);
  EXPECT_EQ(speed.Type, KeyTypeURL);
  EXPECT_EQ(speed.Default, "");
  EXPECT_TRUE(speed.Restart);
  EXPECT_TRUE(speed.Superficial);
  EXPECT_NE(speed.Description.find("JSON array"), std::string::npos) << speed.Description;
  // Keys are matched by exact case, and a miss returns a row with an empty name beside the false
  // flag.
  auto [miss, ok3] = LookupKnown("pellworth_log_level");
  EXPECT_FALSE(ok3);
  EXPECT_EQ(miss.Name, "");
}

}  // namespace
}  // namespace fp::config
