#include "core/streamurl.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/urlmask.h"

namespace fp {
namespace {

using namespace std::chrono_literals;

struct Accepted {
  const char* name;
  std::string url;
  std::string scheme, host, dial, pathQuery;
};

TEST(ParseStreamURL, CameraURLs) {
  const Accepted cases[] = {
      {"rtsp_default_port", "rtsp://cam.local/Streaming/101", "rtsp", "cam.local", "cam.local:554", "/Streaming/101"},
      {"rtsp_upper_scheme", "RTSP://10.0.0.7:8554/main?channel=1", "rtsp", "10.0.0.7", "10.0.0.7:8554",
       "/main?channel=1"},
      {"rtsps_user", "rtsps://u:p@cam:322/s", "rtsps", "cam", "cam:322", "/s"},
      {"http_no_path", "http://cam", "http", "cam", "cam:80", "/"},
      {"https_query", "https://cam:8443/video.mjpg?res=hd", "https", "cam", "cam:8443", "/video.mjpg?res=hd"},
      {"rtmp", "rtmp://media.lan/live/cam1", "rtmp", "media.lan", "media.lan:1935", "/live/cam1"},
      {"ipv6", "rtsp://[fe80::1%25eth0]:554/s", "rtsp", "fe80::1%25eth0", "[fe80::1%25eth0]:554", "/s"},
      {"password_with_blank_at_colon", "rtsp://admin:pa ss@w:rd@cam:554/s", "rtsp", "cam", "cam:554", "/s"},
      {"fragment_dropped", "http://cam/a#frag", "http", "cam", "cam:80", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseStreamURL(c.url);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->DialAddress(), c.dial);
    EXPECT_EQ(u->PathQuery, c.pathQuery);
    EXPECT_EQ(u->Text, c.url);
  }
}

struct Refusal {
  const char* name;
  std::string url;
  std::string why;
};

TEST(ParseStreamURL, RefusesWhatIsNotACamera) {
  const Refusal cases[] = {
      {"empty", "", "empty"},
      {"file_url", "file:///etc/passwd", "scheme must be"},
      {"bare_path", "/var/lib/clip.mkv", "not a URL"},
      {"tcp_listener", "tcp://0.0.0.0:9000?listen=1", "scheme must be"},
      {"udp_listener", "udp://0.0.0.0:9000", "scheme must be"},
      {"rtp", "rtp://239.0.0.1:5004", "scheme must be"},
      {"srt_listener", "srt://:9000?mode=listener", "scheme must be"},
      {"concat", "concat:a.ts|b.ts", "not a URL"},
      {"pipe", "pipe:0", "not a URL"},
      {"option", "-report", "must not start with"},
      {"option_with_scheme", "-i://x", "must not start with"},
      {"http_listen_param", "http://cam:8080/x?listen=1", "listening URLs"},
      {"rtmp_listen_param", "rtmp://cam/live?foo=1&Listen", "listening URLs"},
      {"unspecified_v4", "rtsp://0.0.0.0:554/s", "unspecified address"},
      {"unspecified_v6", "rtsp://[::]:554/s", "unspecified address"},
      {"crlf_in_path", "http://cam/a\r\nX-Injected: 1", "control characters"},
      {"smuggled_request", "http://cam/ HTTP/1.1\r\nHost: cam\r\n\r\nPOST /reboot HTTP/1.1", "control characters"},
      {"lf_in_host", "http://ca\nm/", "control characters"},
      {"nul", std::string("rtsp://cam/s\0x", 14), "control characters"},
      {"tab", "rtsp://cam/\ts", "control characters"},
      {"del", "rtsp://cam/\x7fs", "control characters"},
      {"blank_in_path", "http://cam/a b", "blanks"},
      {"blank_in_query", "http://cam/a?x=1 y", "blanks"},
      {"blank_in_fragment", "http://cam/a#x y", "blanks"},
      {"blank_in_host", "http://ca m/", "invalid host"},
      {"percent_in_host", "http://ca%0dm/", "invalid host"},
      {"no_host", "rtsp:///s", "no host"},
      {"user_but_no_host", "rtsp://u:p@/s", "no host"},
      {"bad_port", "rtsp://cam:99999/s", "invalid port"},
      {"empty_port", "rtsp://cam:/s", "invalid port"},
      {"port_letters", "rtsp://cam:55a/s", "invalid port"},
      {"bad_v6", "rtsp://[zz::1]/s", "invalid IPv6"},
      {"too_long", "rtsp://cam/" + std::string(3000, 'a'), "longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseStreamURL(c.url);
    ASSERT_FALSE(u);
    EXPECT_NE(u.error().Text().find(c.why), std::string::npos) << u.error().Text();
    EXPECT_LE(u.error().Text().size(), 200u);
  }
}

TEST(ParseStreamURL, RefusalTextIsMaskedAndShort) {
  auto u = ParseStreamURL("file://admin:hunter2@host/" + std::string(500, 'x'));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text().find("hunter2"), std::string::npos) << u.error().Text();
  EXPECT_EQ(u.error().Text().find(std::string(60, 'x')), std::string::npos);
}

TEST(StreamURL, LoopbackAndLinkLocal) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/secret.txt", true}, {"http://127.8.9.10/", true},
      {"http://localhost/", true},                {"http://LOCALHOST:81/", true},
      {"http://[::1]/", true},                    {"http://169.254.169.254/latest/", true},
      {"http://[fe80::1%25eth0]/", true},         {"http://[::ffff:127.0.0.1]/", true},
      {"http://192.168.1.64/", false},            {"http://10.0.0.5/", false},
      {"http://cam.local/", false},               {"http://[2001:db8::5]/", false},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto u = ParseStreamURL(url);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->HostIsLoopbackOrLinkLocal(), want);
  }
}

// Every spelling of a loopback, link-local or unspecified address that the
// resolver reads reaches this machine, whatever inet_pton makes of it.
TEST(StreamURL, EverySpellingOfLoopbackReachesThisMachine) {
  const struct {
    const char* name;
    const char* url;
  } cases[] = {
      {"two_part_v4", "http://127.1/"},
      {"decimal_v4", "http://2130706433/"},
      {"hex_parts", "http://0x7f.1/"},
      {"hex_whole", "http://0x7f000001/"},
      {"octal_whole", "http://017700000001/"},
      {"octal_parts", "http://0177.0.0.01/"},
      {"zero_padded", "http://127.000.000.001/"},
      {"other_loopback", "http://127.255.255.254:8080/"},
      {"mapped_v6_dotted", "http://[::ffff:127.0.0.1]/"},
      {"mapped_v6_hex", "http://[::ffff:7f00:1]/"},
      {"compatible_v6", "http://[::127.0.0.1]/"},
      {"long_v6_loopback", "http://[0:0:0:0:0:0:0:1]/"},
      {"localhost_final_dot", "http://localhost./"},
      {"localhost_capitals_dots", "https://LocalHost../"},
      {"sub_localhost", "http://a.localhost/"},
      {"zero_short", "http://0/"},
      {"zero_hex", "http://0x0:80/"},
      {"this_network", "http://0.1.2.3/"},
      {"metadata_two_part", "http://169.254.43518/"},
      {"metadata_octal", "http://0251.0376.0251.0376/"},
      {"link_local_v6_zone", "http://[fe80::1%25eth0]/"},
      {"link_local_v6_mapped", "http://[::ffff:169.254.169.254]/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseStreamURL(c.url);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_TRUE(u->HostIsLoopbackOrLinkLocal());
    auto r = ReachesLoopbackOrLinkLocal(Context::Background(), *u, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(*r);
  }
  // Addresses elsewhere (documentation ranges: nothing is dialled) stay
  // allowed, and a name that does not resolve is an error, not a pass.
  for (const char* url : {"http://192.0.2.10/", "http://198.51.100.7:8080/x", "http://[2001:db8::5]/",
                          "http://[::ffff:192.0.2.1]/"}) {
    SCOPED_TRACE(url);
    auto u = ParseStreamURL(url);
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->HostIsLoopbackOrLinkLocal());
    auto r = ReachesLoopbackOrLinkLocal(Context::Background(), *u, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(*r);
  }
  auto u = ParseStreamURL("http://camera.invalid/");
  ASSERT_TRUE(u);
  auto r = ReachesLoopbackOrLinkLocal(Context::Background(), *u, std::chrono::steady_clock::now() + 500ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("lookup camera.invalid: ")) << r.error().Text();
}

TEST(StreamURL, FFmpegWhitelistsNeverOpenFilesOrText) {
  for (const char* url : {"rtsp://cam/s", "rtsps://cam/s", "http://cam/v", "https://cam/v", "rtmp://cam/l"}) {
    SCOPED_TRACE(url);
    auto u = ParseStreamURL(url);
    ASSERT_TRUE(u);
    const std::string protocols = "," + FFmpegProtocolWhitelist(*u) + ",";
    const std::string formats = "," + FFmpegFormatWhitelist(*u) + ",";
    for (const char* p : {",file,", ",pipe,", ",fd,", ",data,", ",concat,", ",subfile,"})
      EXPECT_EQ(protocols.find(p), std::string::npos) << p;
    for (const char* f : {",tty,", ",image2,", ",concat,", ",sdp,", ",lavfi,", ",srt,", ",webvtt,"})
      EXPECT_EQ(formats.find(f), std::string::npos) << f;
  }
}

// Passwords that hold blanks, "@", ":" and percent-escapes stay hidden,
// alone and inside the texts that carry URLs (ffmpeg's lines, error texts).
TEST(URLMask, PasswordsWithAwkwardCharacters) {
  const struct {
    const char* name;
    std::string userinfo;
  } cases[] = {
      {"blank", "user:pa ss"},
      {"two_blanks", "user:a b c"},
      {"at_sign", "user:p@ss"},
      {"colon", "user:p:a:ss"},
      {"percent_escapes", "user:p%40ss%20w%3Ard"},
      {"blank_and_at", "user:p @ss"},
      {"blank_at_colon_percent", "admin:my p@ss:w%25rd"},
      {"hash_question_slash", "user:p#w?x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = "rtsp://" + c.userinfo + "@10.0.0.9:554/Streaming/101";
    const std::string masked = "rtsp://***:***@10.0.0.9:554/Streaming/101";
    EXPECT_EQ(MaskURL(url), masked);
    EXPECT_EQ(MaskURLsInText("ffprobe " + url + ": exit status 1"), "ffprobe " + masked + ": exit status 1");
    EXPECT_EQ(MaskURLsInText("[rtsp @ 0x55d1] " + url + ": 401 Unauthorized"),
              "[rtsp @ 0x55d1] " + masked + ": 401 Unauthorized");
    EXPECT_EQ(MaskURLsInText("{\"url\":\"" + url + "\"}"), "{\"url\":\"" + masked + "\"}");
    EXPECT_EQ(MaskURLsInText("a " + url + " b http://v:w x@h/ c"), "a " + masked + " b http://***:***@h/ c");
    // Quoted in a JSON text that is carried as text, its slashes escaped.
    for (const std::string slash : {"\\/", "\\u002f", "\\u002F"}) {
      SCOPED_TRACE(slash);
      auto escaped = [&](const std::string& s) {
        std::string out;
        for (char ch : s) out += ch == '/' ? slash : std::string(1, ch);
        return out;
      };
      EXPECT_EQ(MaskURLsInText(R"({\"camera\":\")" + escaped(url) + R"(\"} refused)"),
                R"({\"camera\":\")" + escaped(masked) + R"(\"} refused)");
      EXPECT_EQ(MaskURLsInText("a " + escaped(url) + " b " + url),
                "a " + escaped(masked) + " b " + masked);
    }
  }
}

// Every printable punctuation character, a blank and percent-escapes, in
// a password: inside free text, quotes, angle brackets, a JSON value and a
// line of ffmpeg's, no part of the password survives the masking.
TEST(URLMask, NoPasswordCharacterEndsTheMaskEarly) {
  std::vector<std::pair<std::string, std::string>> passwords;  // name, password
  for (char c = 0x21; c < 0x7f; ++c) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    passwords.emplace_back(fmt::format("0x{:02x}", c), std::string("Se") + c + "cr3t" + c + "X");
  }
  passwords.emplace_back("blank", "Se cr3t X");
  passwords.emplace_back("percent_escapes", "Se%22%27%3C%3E%40cr3t");
  passwords.emplace_back("quote_then_blank", "Se\" cr3t'X");
  passwords.emplace_back("scheme_inside", "Se:a://cr3t");
  const std::pair<const char*, const char*> frames[] = {
      {"free", "open %s failed: 401"},
      {"double_quoted", "open \"%s\" failed"},
      {"single_quoted", "open '%s' failed"},
      {"angle_brackets", "open <%s> failed"},
      {"json", "{\"url\":\"%s\",\"n\":1}"},
      {"ffmpeg_line", "[rtsp @ 0x55d1] method DESCRIBE failed: %s: 401 Unauthorized"},
      {"two_urls", "tried %s then rtsp://cam2/s"},
  };
  for (const auto& [pname, password] : passwords) {
    const std::string url = "rtsp://admin:" + password + "@127.0.0.1:554/Streaming/101";
    for (const auto& [fname, frame] : frames) {
      SCOPED_TRACE(pname + " in " + fname);
      std::string text(frame);
      text.replace(text.find("%s"), 2, url);
      const std::string got = MaskURLsInText(text);
      EXPECT_EQ(got.find("cr3t"), std::string::npos) << got;
      EXPECT_EQ(got.find("Se"), std::string::npos) << got;
      EXPECT_NE(got.find("***:***@127.0.0.1:554"), std::string::npos) << got;
    }
    EXPECT_EQ(MaskURL(url), "rtsp://***:***@127.0.0.1:554/Streaming/101") << pname;
  }
}

TEST(URLMask, TextWithoutCredentialsIsUnchanged) {
  for (const char* t : {"rtsp://cam/s: Connection refused", "ffprobe rtsp://10.0.0.1:1/s: exit status 1: [tcp @ 0x5619] "
                                                             "Connection to tcp://10.0.0.1:1?timeout=0 failed",
                        "[https @ 0x1] http://cam/a b", "no url here"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(MaskURLsInText(t), t);
  }
}

}  // namespace
}  // namespace fp
