#pragma once
// The one rectangle of the agent: regions of interest in the capture
// settings, motion regions, detections, cached boxes and heat-map cells all
// use it, so boxes pass between the packages unchanged.
namespace fp::domain {

// A box in normalised frame coordinates: top-left corner and size as
// single-precision fractions of the frame's width and height (origin top
// left). Written into payload JSON with the keys "X", "Y", "W", "H".
struct Rect {
  float X = 0;
  float Y = 0;
  float W = 0;
  float H = 0;
  bool operator==(const Rect&) const = default;
};

// Intersection over union; 0 for disjoint or empty boxes.
float IoU(const Rect& a, const Rect& b);

// The double that a single-precision fraction was written as (its shortest
// decimal form): a configured 0.7 of 1000 pixels is then 700, not the 699
// that 0.7's nearest float would give. Pixel arithmetic on configured
// fractions goes through it.
double Fraction(float v);

}  // namespace fp::domain
