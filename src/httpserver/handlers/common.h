#pragma once
// What every console handler shares: the handler type, JSON and problem
// answers, the CSRF pair, path and query parameters, and the time and
// float forms of the console's JSON.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace fp::handlers {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
using OJSON = nlohmann::ordered_json;

inline constexpr const char* kJSONType = "application/json";
// Problem types are this base followed by "/edge/" and the slug.
inline constexpr std::string_view kProblemTypeBase = "https://errors.ferrand.example";

// A JSON body with its status.
void WriteJSON(httplib::Response& res, int status, const OJSON& body);
void WriteJSON(httplib::Response& res, int status, const nlohmann::json& body);
// The console's one error answer: {"error": text}, followed by the members
// of details (an object) in their order, for answers that say more.
void WriteError(httplib::Response& res, int status, std::string_view text);
void WriteError(httplib::Response& res, int status, std::string_view text, const OJSON& details);
// A problem answer {"type", "title"[, "detail"]}; slug without the path,
// for example "csrf".
void WriteProblem(httplib::Response& res, int status, std::string_view slug, std::string_view title,
                  std::optional<std::string_view> detail = std::nullopt);
// A status with its standard reason phrase as a plain-text body; 204 has no body.
void WriteStatus(httplib::Response& res, int status);
const char* ReasonPhrase(int status);

// The double-submit pair: the "csrf" cookie and the "X-CSRF-Token" header
// are equal and hold a token this process issued. A token is a random
// nonce with its keyed digest under a key of the process, so a page on
// another origin cannot make one up and set it as the cookie.
bool CSRFValid(const httplib::Request& req);
// A new token for a page load (32 hex digits); "" when no randomness.
std::string IssueCSRFToken();
bool CSRFTokenIssued(std::string_view token);
// The "csrf" problem (403) unless the pair holds; true when it holds.
bool CheckCSRF(const httplib::Request& req, httplib::Response& res);
// The value of one cookie of the request's Cookie headers, "" when absent.
std::string CookieValue(const httplib::Request& req, std::string_view name);

// An id a camera can have: not empty, valid UTF-8, no control byte or NUL,
// and not "." or "..".
bool PlausibleCameraID(std::string_view id);

// The path parameter matched by the route's n-th group ("" when none).
std::string PathParam(const httplib::Request& req, std::size_t n = 1);
// A query parameter, "" when absent.
std::string Query(const httplib::Request& req, const std::string& name);
// The request's path without its query.
std::string RequestPath(const httplib::Request& req);

// A body read as a JSON object: the parse or shape error text on failure.
// The body is outside JSON: one nested too deep is refused unparsed.
Result<nlohmann::json> ReadObject(const httplib::Request& req);
// The JSON parser's message for an error answer. The parser quotes the
// token it last read, which can be most of the text it was given, so only
// the message's start is kept.
std::string ParseErrorText(std::string_view what);

// The longest a console request waits on the management platform. The
// call runs on one of the few request workers: without a deadline a
// platform that answers slowly, or asks for a day's wait with Retry-After,
// holds the worker as long, and a few such requests leave every other
// client of the console, health checks included, unanswered.
inline constexpr std::chrono::seconds kPlatformCallBudget{8};
// A failed platform call's text for the console's answer, every URL in it
// masked; one cut short by the budget says so.
std::string PlatformFailure(const Error& err, Duration budget);

// A time as the console writes it: RFC 3339 in UTC with its fraction, and
// the zero time of year 1 for a time never set.
std::string TimeText(SysTime t);
// RFC 3339 in UTC to the whole second.
std::string TimeTextSeconds(SysTime t);
// A single-precision value as its shortest text reads, so 0.3f is written
// 0.3 and not 0.30000001192092896.
double Float32(float f);

// True when the request came from a loopback address.
bool FromLoopback(const httplib::Request& req);

}  // namespace fp::handlers
