#include "httplisten/listener.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "core/context.h"

namespace fp::httplisten {
namespace {

using namespace std::chrono_literals;

// Serves one request that the server closes (so its side of the connection
// lingers in TIME_WAIT), then stops.
void ServeOnce(const std::string& addr, int* port) {
  httplib::Server http;
  http.Get("/", [](const httplib::Request&, httplib::Response& r) {
    r.set_header("Connection", "close");
    r.set_content("ok", "text/plain");
  });
  Listener l(http, "test");
  auto bound = l.Bind(addr);
  ASSERT_TRUE(bound) << bound.error().Text();
  *port = *bound;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread serve([&, ctx = ctx] { (void)l.Serve(ctx); });
  httplib::Client c("127.0.0.1", *port);
  c.set_connection_timeout(5s);
  auto r = c.Get("/");
  cancel();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// An agent started again right after a stop gets its port back at once,
// although the connections it served still linger.
TEST(Listener, BindsTheSamePortAgainRightAfterServing) {
  int port = 0;
  ServeOnce("127.0.0.1:0", &port);
  ASSERT_GT(port, 0);
  int again = 0;
  ServeOnce("127.0.0.1:" + std::to_string(port), &again);
  EXPECT_EQ(again, port);
}

// A port another listener holds is still reported busy, with the reason.
TEST(Listener, ReportsABusyPort) {
  httplib::Server a, b;
  Listener la(a, "a"), lb(b, "b");
  auto port = la.Bind("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().Text();
  auto second = lb.Bind("127.0.0.1:" + std::to_string(*port));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("address already in use"), std::string::npos) << second.error().Text();
}

}  // namespace
}  // namespace fp::httplisten
