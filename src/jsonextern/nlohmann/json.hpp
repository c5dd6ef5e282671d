// The JSON library as every source of the agent includes it: the library's
// own header, then explicit instantiation declarations of its value type and
// of the parser and serializer it uses. The library is header-only, so each
// source that names a JSON value would otherwise compile its own copy of
// those members (at -O0 under the sanitizers, a fifth of the code a build
// generates), and the linker would keep one of them. With the declarations,
// a source calls the single copy that instances.cpp compiles. (The
// insertion-ordered value type, which a few sources use, is left to them:
// its copy would cost the one source as much again.)
//
// This directory comes before the system headers on the include path of
// whatever links nlohmann_json::nlohmann_json (CMakeLists.txt), so
// <nlohmann/json.hpp> finds this file and this file finds the library's.
#pragma once

#include_next <nlohmann/json.hpp>

#include <string>

// instances.cpp defines FP_JSON_INSTANTIATE: there the same lines are the
// definitions.
#ifdef FP_JSON_INSTANTIATE
#define FP_JSON_INSTANCE template
#else
#define FP_JSON_INSTANCE extern template
#endif

FP_JSON_INSTANCE class nlohmann::basic_json<>;
FP_JSON_INSTANCE class nlohmann::detail::serializer<nlohmann::json>;
FP_JSON_INSTANCE class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
FP_JSON_INSTANCE class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
// What json::parse reads: a string, and a character range (a string view,
// a literal, a buffer).
FP_JSON_INSTANCE class nlohmann::detail::lexer<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
FP_JSON_INSTANCE class nlohmann::detail::parser<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
FP_JSON_INSTANCE class nlohmann::detail::lexer<nlohmann::json,
                                               nlohmann::detail::iterator_input_adapter<const char*>>;
FP_JSON_INSTANCE class nlohmann::detail::parser<nlohmann::json,
                                                nlohmann::detail::iterator_input_adapter<const char*>>;

#undef FP_JSON_INSTANCE
