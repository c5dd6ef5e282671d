/*
 * Converts a camera's tuning between its working form, the stored row, the exchanged payload and
 * JSON text. Every conversion walks the kKnobs table, whose member pointers say which field of
 * each form a knob uses, so a new knob needs a table entry and no new code here. Conversions into
 * the working form end in Clamp; those out of it write the values as they are. A received text
 * goes through DecodePayload first and then FromPayload or OverPayload, which bring it into range.
 */
#include "inference/tuning/tuning.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/strings.h"
#include "fmt/format.h"

namespace fp::tuning {

namespace {

using std::chrono::milliseconds;

float clampF(float v, Bound b) {
  if (v < b.Min) return b.Min;
  if (v > b.Max) return b.Max;
  return v;
}

Duration clampDur(Duration v, Duration lo, Duration hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Cuts towards zero: 1.9 ms becomes 1, so a window finer than a millisecond does not survive a
// round trip.
int64_t wholeMs(Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// The shortest text that reads back as the same 32-bit float.
std::string floatText(float v) {
  // Works on the float itself: 0.3f gives 0.3, while widening it to double first would give
  // 0.30000001192092896. Fixed notation is tried first to keep exponents out of the text.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

}  // namespace

// Saturates instead of overflowing when milliseconds become nanoseconds. With a 64-bit count the
// limit is 9223372036854 ms; one more returns Duration::max().
Duration MillisToDuration(int64_t ms) {
  constexpr int64_t kMaxMs = Duration::max().count() / 1'000'000;
  constexpr int64_t kMinMs = Duration::min().count() / 1'000'000;
  if (ms > kMaxMs) return Duration::max();
  if (ms < kMinMs) return Duration::min();
  return milliseconds(ms);
}

bool ReadWholeMillis(const nlohmann::json& v, int64_t& out) {
  if (!v.is_number_integer()) return false;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The JSON library holds large positive integers as unsigned, and reading one above the int64
  // range as signed would turn it negative, so it is capped. A number written as 1500.0 counts as
  // a float and was refused above, leaving out untouched.
  out = v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(kMax) ? kMax : v.get<int64_t>();
  return true;
}

// FromPayload gives knobs the payload does not carry their defaults; this puts the values of an
// existing tuning back in their place.
void KeepUnexchanged(Tuning& t, const Tuning& from) {
  for (const KnobDef& k : kKnobs) {
    if (k.Exchanged()) continue;
    if (k.IsWindow()) {
      t.*k.Window = from.*k.Window;
    } else {
      t.*k.Score = from.*k.Score;
    }
  }
}

Tuning Defaults() {
  Tuning t;
  for (const KnobDef& k : kKnobs) {
    if (k.IsWindow()) {
      t.*k.Window = milliseconds(static_cast<int64_t>(k.Default));
    } else {
      t.*k.Score = static_cast<float>(k.Default);
    }
  }
  return t;
}

Tuning Clamp(const Tuning& in) {
  Tuning t = in;
  for (const KnobDef& k : kKnobs) {
    if (k.IsWindow()) {
      t.*k.Window = clampDur(t.*k.Window, k.MinWindow(), k.MaxWindow());
    } else {
      t.*k.Score = clampF(t.*k.Score, k.ScoreBound());
    }
  }
  return t;
}

Tuning FromStored(const StoredTuning& s) {
  const Tuning d = Defaults();
  Tuning t;
  for (const KnobDef& k : kKnobs) {
    if (k.IsWindow()) {
      const int64_t ms = s.*k.StoredWindowMs;
      // Zero means "not set" only for knobs flagged so. For the others it is a real value, which
      // Clamp then raises if the knob's minimum is higher.
      t.*k.Window = ms == 0 && k.ZeroIsUnset ? d.*k.Window : MillisToDuration(ms);
    } else {
      const double v = s.*k.StoredScore;
      t.*k.Score = v == 0 && k.ZeroIsUnset ? d.*k.Score : static_cast<float>(v);
    }
  }
  return Clamp(t);
}

Tuning OverPayload(const Tuning& base, const TuningPayload& p) {
  Tuning t = base;
  for (const KnobDef& k : kKnobs) {
    // A knob without a payload field keeps its value from base. Zero gets no special meaning here,
    // unlike in FromStored: it is taken as sent and clamped.
    if (k.PayloadWindowMs) t.*k.Window = MillisToDuration(p.*k.PayloadWindowMs);
    if (k.PayloadScore) t.*k.Score = p.*k.PayloadScore;
  }
  return Clamp(t);
}

Tuning FromPayload(const TuningPayload& p) { return OverPayload(Defaults(), p); }

// Touches the knob columns only, so the row's device id, lock, policy and reason stay as the
// caller had them.
void SetStoredKnobs(StoredTuning& s, const Tuning& t) {
  for (const KnobDef& k : kKnobs) {
    if (k.IsWindow()) {
      s.*k.StoredWindowMs = wholeMs(t.*k.Window);
    } else {
      s.*k.StoredScore = static_cast<double>(t.*k.Score);
    }
  }
}

StoredTuning ToStored(const Tuning& t) {
  StoredTuning s;
  SetStoredKnobs(s, t);
  return s;
}

TuningPayload ToPayload(const Tuning& t) {
  TuningPayload p;
  for (const KnobDef& k : kKnobs) {
    if (k.PayloadWindowMs) p.*k.PayloadWindowMs = wholeMs(t.*k.Window);
    if (k.PayloadScore) p.*k.PayloadScore = t.*k.Score;
  }
  return p;
}

std::string EncodeKnobs(const Tuning& t) {
  JsonObject o;
  for (const KnobDef& k : kKnobs) {
    if (k.IsWindow()) {
      o.Int(k.Key, wholeMs(t.*k.Window));
    } else {
      // Raw puts the number's text in unquoted and unchanged, which keeps the short form made by
      // floatText.
      o.Raw(k.Key, floatText(t.*k.Score));
    }
  }
  return o.Text();
}

std::string EncodePayload(const TuningPayload& p) {
  JsonObject o;
  for (const KnobDef& k : kKnobs) {
    if (k.PayloadWindowMs) o.Int(k.Key, p.*k.PayloadWindowMs);
    if (k.PayloadScore) o.Raw(k.Key, floatText(p.*k.PayloadScore));
  }
  return o.Text();
}

Result<TuningPayload> DecodePayload(std::string_view text) {
  // The last argument turns exceptions off; broken text gives a discarded value that is tested
  // next.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("tuning payload: invalid JSON");
  if (!j.is_object()) return Fail("tuning payload: not a JSON object");
  TuningPayload p;
  for (const KnobDef& k : kKnobs) {
    if (!k.Exchanged()) continue;
    auto it = j.find(k.Key);
    // A missing or null knob is no error and leaves the field as a new TuningPayload has it. Keys
    // outside the table are never looked at, so extra ones do no harm.
    if (it == j.end() || it->is_null()) continue;
    if (k.PayloadWindowMs) {
      if (!ReadWholeMillis(*it, p.*k.PayloadWindowMs)) {
        return Fail(fmt::format("tuning payload: {} is not an integer", k.Key));
      }
    } else {
      if (!it->is_number()) return Fail(fmt::format("tuning payload: {} is not a number", k.Key));
      p.*k.PayloadScore = static_cast<float>(it->get<double>());
    }
  }
  return p;
}

}  // namespace fp::tuning
