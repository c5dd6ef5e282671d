// The one copy of the JSON library's members that nlohmann/json.hpp beside
// this file declares for every other source.
#define FP_JSON_INSTANTIATE
#include <nlohmann/json.hpp>
