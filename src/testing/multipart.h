#pragma once
// A strict reader of multipart/form-data bodies for the ingest double and
// the upload tests: it checks the framing the way a real server would and
// returns every part with its headers.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace fp::testing {

struct FormPart {
  // Header names as written, in order.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Name;      // from Content-Disposition
  std::string FileName;  // from Content-Disposition
  std::string Body;

  std::string Header(std::string_view name) const;
};

// The boundary of a "multipart/form-data; boundary=..." content type.
Result<std::string> BoundaryOf(std::string_view content_type);

// Every part, in order; an error for broken framing (missing boundary
// lines, no closing boundary, a part without Content-Disposition).
Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary);

// The bytes inside a gzip stream; an error when it is not one.
Result<std::string> Gunzip(std::string_view in);

}  // namespace fp::testing
