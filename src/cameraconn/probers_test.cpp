#include "cameraconn/probers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cameraconn/test_servers.h"
#include "testing/http_double.h"

namespace fp::cameraconn {
namespace {

using namespace std::chrono_literals;
using testsupport::ClosedPort;
using testsupport::Listener;
using testsupport::WebServer;

std::string Header(const testsupport::Request& r, const std::string& key) {
  auto it = r.headers.find(key);
  return it == r.headers.end() ? "<none>" : it->second;
}

TEST(HostPortTest, DerivesHostAndPort) {
  struct Case {
    std::string target;
    int defaultPort;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"rtsp://admin:secret@10.0.0.5/stream", 554, "10.0.0.5:554"},
           {"rtsp://10.0.0.5:8554/stream?x=1", 554, "10.0.0.5:8554"},
           {"HTTP://cam.local/snap", 554, "cam.local:554"},
           {"http://cam.local/snap", 0, "cam.local"},
           {"rtsp://[::1]/cam", 554, "[::1]:554"},
           {"rtsp://[::1]:9000/cam", 554, "[::1]:9000"},
           {"10.0.0.5:80", 0, "10.0.0.5:80"},
           {"10.0.0.5:80", 554, "10.0.0.5:80"},
           {"10.0.0.5", 554, "10.0.0.5:554"},
       }) {
    auto got = HostPort(c.target, c.defaultPort);
    ASSERT_TRUE(got) << c.target << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.target;
  }
  auto bad = HostPort("10.0.0.5", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "cameraconn: cannot derive host:port from \"10.0.0.5\"");
  // Whatever cannot be a camera address is refused, not dialled.
  for (const char* t : {"rtsp://cam/a\r\nX: 1", "cam\r\n:80", "cam :80", "file:///etc/passwd", "rtsp://cam:0/"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(HostPort(t, 554));
  }
}

TEST(ONVIFTest, DeviceServiceAddress) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"http://cam:8080", "http://cam:8080/onvif/device_service"},
           {"http://cam:8080///", "http://cam:8080/onvif/device_service"},
           {"http://cam/onvif/device_service", "http://cam/onvif/device_service"},
           {"http://cam/onvif/device_service/", "http://cam/onvif/device_service"},
           {"rtsp://cam/live", "rtsp://cam/live/onvif/device_service"},
       })
    EXPECT_EQ(ONVIFDeviceServiceURL(in), want) << in;
}

TEST(ConnectProbeTest, ReachableOnlyWhenTheConnectionOpens) {
  Listener silent(true);
  const int closed = ClosedPort();
  const auto ctx = Context::Background();
  EXPECT_TRUE(ProbeRTSP(ctx, fmt::format("rtsp://u:p@127.0.0.1:{}/cam", silent.Port())));
  EXPECT_TRUE(ProbeTCPFallback(ctx, fmt::format("127.0.0.1:{}", silent.Port())));
  EXPECT_FALSE(ProbeRTSP(ctx, fmt::format("rtsp://127.0.0.1:{}/cam", closed)));
  EXPECT_FALSE(ProbeTCPFallback(ctx, fmt::format("tcp://127.0.0.1:{}", closed)));
  auto noPort = ProbeTCPFallback(ctx, "127.0.0.1");
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().Text(), "cameraconn: cannot derive host:port from \"127.0.0.1\"");
}

TEST(HTTPProbeTest, AnyResponseCountsAndNoCredentialIsSent) {
  WebServer web;
  const auto ctx = Context::Background();
  ASSERT_TRUE(ProbeHTTP(ctx, fmt::format("http://admin:secret@127.0.0.1:{}/cam/stream?fps=5#frag", web.Port())));
  ASSERT_TRUE(ProbeHTTP(ctx, fmt::format("http://127.0.0.1:{}", web.Port())));
  auto reqs = web.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].path, "/cam/stream?fps=5");  // answered 404: still reachable
  EXPECT_EQ(Header(reqs[0], "Host"), fmt::format("127.0.0.1:{}", web.Port()));
  EXPECT_EQ(Header(reqs[0], "Authorization"), "<none>");
  EXPECT_EQ(reqs[1].path, "/");
}

TEST(HTTPProbeTest, NoAnswerIsUnreachable) {
  Listener closing(false);
  const auto ctx = Context::Background();
  EXPECT_FALSE(ProbeHTTP(ctx, fmt::format("http://127.0.0.1:{}/", closing.Port())));
  EXPECT_FALSE(ProbeHTTP(ctx, fmt::format("http://127.0.0.1:{}/", ClosedPort())));
  // Plain HTTP spoken to a TLS address gets no TLS answer.
  WebServer web;
  EXPECT_FALSE(ProbeHTTP(ctx, fmt::format("https://127.0.0.1:{}/", web.Port())));
  // A listener that never answers: the request's own time limit ends it.
  Listener silent(true);
  auto st = ProbeHTTP(ctx, fmt::format("http://127.0.0.1:{}/", silent.Port()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "http probe: read: i/o timeout");
}

TEST(HTTPProbeTest, EndsWithItsContext) {
  Listener silent(true);
  auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
  auto st = ProbeONVIF(ctx, fmt::format("http://127.0.0.1:{}", silent.Port()));
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded())) << st.error().Text();
}

TEST(ONVIFProbeTest, PostsGetSystemDateAndTime) {
  WebServer web;
  const auto ctx = Context::Background();
  ASSERT_TRUE(ProbeONVIF(ctx, fmt::format("http://127.0.0.1:{}/", web.Port())));
  auto reqs = web.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/onvif/device_service");
  EXPECT_EQ(Header(reqs[0], "Content-Type"), "application/soap+xml; charset=utf-8");
  EXPECT_EQ(Header(reqs[0], "SOAPAction"), "\"http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime\"");
  EXPECT_EQ(reqs[0].body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
            "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
            "<s:Body><tds:GetSystemDateAndTime/></s:Body></s:Envelope>");
}

TEST(SelectProberTest, ByKindThenByScheme) {
  WebServer web;
  Listener closing(false);  // connect-only probes pass, HTTP probes fail
  const std::string webAddr = fmt::format("127.0.0.1:{}", web.Port());
  const std::string tcpAddr = fmt::format("127.0.0.1:{}", closing.Port());
  struct Case {
    std::string kind;
    std::string target;
    bool reachable;
    std::string request;  // "METHOD path" seen by the web server, or ""
  };
  for (const Case& c : std::vector<Case>{
           // The URL capture dials decides, whatever the kind says.
           {"RTSP", "http://" + webAddr + "/snap", true, "HEAD /snap"},
           {"RTSP", "http://" + tcpAddr + "/snap", false, ""},
           {"Http", "http://" + webAddr + "/snap", true, "HEAD /snap"},
           {"http", "rtsp://" + tcpAddr + "/cam", true, ""},
           {"ONVIF", "http://" + webAddr, true, "POST /onvif/device_service"},
           {"onvif", "rtsp://" + tcpAddr + "/cam", true, ""},
           {"onvif", "rtsp://" + webAddr + "/cam", true, ""},
           {"ipcam", "HTTP://" + webAddr + "/a", true, "HEAD /a"},
           {"ipcam", "https://" + tcpAddr + "/a", false, ""},
           {"", "RTSP://" + tcpAddr + "/live", true, ""},
           {"ipcam", "rtmp://" + tcpAddr + "/live", true, ""},
           // Not a camera URL: by kind, else a bare connection.
           {"rtsp", tcpAddr, true, ""},
           {"ipcam", tcpAddr, true, ""},
           {"ipcam", "127.0.0.1", false, ""},
           {"onvif", "http://" + webAddr + "/a\r\nX: 1", false, ""},
       }) {
    SCOPED_TRACE(c.kind + " " + c.target);
    const auto before = web.Requests().size();
    auto st = SelectProber(c.kind, c.target)->Probe(Context::Background(), c.target);
    EXPECT_EQ(static_cast<bool>(st), c.reachable) << (st ? "" : st.error().Text());
    auto reqs = web.Requests();
    if (c.request.empty()) {
      EXPECT_EQ(reqs.size(), before);
    } else {
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().method + " " + reqs.back().path, c.request);
    }
  }
}

// A device URL carrying line breaks and a second request: nothing at all is
// sent, so no injected header or smuggled request reaches the camera.
TEST(HTTPProbeTest, URLsWithLineBreaksSendNothing) {
  WebServer web;
  const std::string base = fmt::format("http://127.0.0.1:{}", web.Port());
  const std::string targets[] = {
      base + "/ HTTP/1.1\r\nHost: x\r\n\r\nPOST /reboot HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      base + "/a\r\nX-Injected: 1",
      base + "/a\nb",
      base + "/a b",
      base + "/a\x01b",
      base + std::string("/a\0b", 4),
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(ProbeHTTP(Context::Background(), t));
    EXPECT_FALSE(ProbeONVIF(Context::Background(), t));
    EXPECT_FALSE(SelectProber("onvif", t)->Probe(Context::Background(), t));
  }
  EXPECT_TRUE(web.Requests().empty());
}

// A self-signed HTTPS camera: refused by default, reachable when the
// device's settings skip verification (capture reads it the same way).
TEST(HTTPProbeTest, TLSSkipVerifyFromTheDevice) {
  auto web = fp::testing::HttpDouble::Start({.TLS = true});
  ASSERT_TRUE(web) << web.error().Text();
  (*web)->Script("HEAD", "/.*", {fp::testing::Reply{.Status = 200}});
  (*web)->Script("POST", "/.*", {fp::testing::Reply{.Status = 400}});
  const std::string url = (*web)->BaseURL() + "/video";
  const auto ctx = Context::Background();
  EXPECT_FALSE(ProbeHTTP(ctx, url));
  EXPECT_FALSE(ProbeONVIF(ctx, url));
  EXPECT_TRUE(ProbeHTTP(ctx, url, {.TLSSkipVerify = true}));
  EXPECT_TRUE(ProbeONVIF(ctx, url, {.TLSSkipVerify = true}));
  EXPECT_TRUE(SelectProber("http", url, {.TLSSkipVerify = true})->Probe(ctx, url));
  EXPECT_TRUE(SelectProber("onvif", url, {.TLSSkipVerify = true})->Probe(ctx, url));
  EXPECT_FALSE(SelectProber("onvif", url)->Probe(ctx, url));
}

}  // namespace
}  // namespace fp::cameraconn
