/*
 * Takes a multipart/form-data body apart and unpacks gzip content. BoundaryOf gets the boundary
 * from the content type, ParseMultipart uses it to cut the body into FormParts, and Gunzip can
 * then be applied to the body of a part. Deviations from the expected framing come back as errors,
 * not as partial results.
 */
#include "testing/multipart.h"

#include <zlib.h>

#include "core/strings.h"

namespace fp::testing {

std::string FormPart::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    // Compares names without regard to case, and the first match wins.
    if (EqualFold(k, name)) return v;
  }
  return {};
}

Result<std::string> BoundaryOf(std::string_view content_type) {
  constexpr std::string_view kType = "multipart/form-data;";
  if (!content_type.starts_with(kType)) return Fail("not multipart/form-data: " + Quote(content_type));
  auto pos = content_type.find("boundary=");
  if (pos == std::string_view::npos) return Fail("no boundary");
  std::string b(content_type.substr(pos + 9));
  // Strips one pair of quotes, so "abc" in quotes and bare abc give the same boundary.
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  // 70 characters is the limit the MIME standard sets for a boundary.
  if (b.empty() || b.size() > 70) return Fail("bad boundary length");
  return b;
}

namespace {

// The quoted value of key="..." in a Content-Disposition, with \" and \\.
std::string DispositionParam(std::string_view disp, std::string_view key) {
  const std::string needle = std::string(key) + "=\"";
  std::size_t pos = 0;
  // Looking for name=" also hits the tail of filename=", where the character before the match is
  // "e". Such a hit is skipped and the search goes on.
  while ((pos = disp.find(needle, pos)) != std::string_view::npos) {
    // Must start a parameter: at the beginning or after "; ".
    if (pos == 0 || disp[pos - 1] == ' ' || disp[pos - 1] == ';') break;
    pos += needle.size();
  }
  if (pos == std::string_view::npos) return {};
  std::string out;
  for (std::size_t i = pos + needle.size(); i < disp.size(); ++i) {
    if (disp[i] == '\\' && i + 1 < disp.size()) {
      out += disp[++i];
    } else if (disp[i] == '"') {
      return out;
    } else {
      out += disp[i];
    }
  }
  // A value without a closing quote counts as absent.
  return {};
}

}  // namespace

Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  if (!body.starts_with(delim + "\r\n")) return Fail("body does not start with the boundary");
  std::vector<FormPart> parts;
  // From here on pos stands at the first header byte of a part. For boundary "B" the delimiter is
  // "--B", so the first part starts at 5.
  std::size_t pos = delim.size() + 2;
  // The line end before a delimiter belongs to the delimiter, so it is not part of the body.
  const std::string next = "\r\n" + delim;
  for (;;) {
    auto end = body.find(next, pos);
    if (end == std::string_view::npos) return Fail("part without a closing boundary");
    std::string_view raw = body.substr(pos, end - pos);
    auto hdr_end = raw.find("\r\n\r\n");
    if (hdr_end == std::string_view::npos) return Fail("part without a header end");
    FormPart p;
    std::string_view hdrs = raw.substr(0, hdr_end);
    while (!hdrs.empty()) {
      auto eol = hdrs.find("\r\n");
      std::string_view line = hdrs.substr(0, eol);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return Fail("bad part header " + Quote(line));
      p.Headers.emplace_back(std::string(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
      // The last header line has no line end of its own, because the block was cut at the blank
      // line.
      if (eol == std::string_view::npos) break;
      hdrs.remove_prefix(eol + 2);
    }
    std::string disp = p.Header("Content-Disposition");
    if (!disp.starts_with("form-data;")) return Fail("part without form-data disposition");
    p.Name = DispositionParam(disp, "name");
    p.FileName = DispositionParam(disp, "filename");
    p.Body = std::string(raw.substr(hdr_end + 4));
    parts.push_back(std::move(p));
    pos = end + next.size();
    if (body.substr(pos).starts_with("--")) {
      // After the closing "--" exactly one line end must follow: an epilogue is refused, and so is
      // a missing line end.
      if (body.substr(pos + 2) != "\r\n") return Fail("bytes after the closing boundary");
      return parts;
    }
    if (!body.substr(pos).starts_with("\r\n")) return Fail("boundary not followed by a line end");
    pos += 2;
  }
}

Result<std::string> Gunzip(std::string_view in) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib accept only a gzip wrapper, not a zlib one.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail("inflate init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Fail("not a gzip stream: " + std::to_string(rc));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Input has run out with output space to spare and no end marker, so the stream was cut short.
    // A full buffer instead means output may be pending, and the loop goes round again.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Fail("truncated gzip stream");
    }
  }
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  // Only one gzip member is read, so a second one appended to it is refused here.
  if (trailing) return Fail("bytes after the gzip stream");
  return out;
}

}  // namespace fp::testing
