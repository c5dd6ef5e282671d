#pragma once
// The de-duplication key the event emitter asks for before it stores an
// event: events of the same device and kind with equal non-empty keys within
// the emitter's window count as one; an empty key is never suppressed.
#include <string>
#include <string_view>

namespace fp::eventupload {

// Pure and safe from any thread; anything it cannot use gives the empty key.
//
//   "plate":   the top-level "plate" text, trimmed and upper-cased.
//   "vehicle": the class, ":" and the first 8 hex characters of the SHA-1
//              of the box (each integer's low 16 bits, low byte first).
//              The box is the top-level "box" (integers) or, for detection
//              payloads, "bbox" {X, Y, W, H} as fractions of the frame, in
//              units of 1/10000. An entity payload ("entity_id" with a
//              "vehicle" object) is keyed by its class and entity id, since
//              the tracker already made one event per vehicle. A vehicle
//              event with nothing to tell it from another gets no key, so
//              distinct vehicles are never folded into one.
//   others:    empty.
// Top-level member names are matched without regard to letter case.
std::string DedupKey(std::string_view kind, std::string_view payload);

}  // namespace fp::eventupload
