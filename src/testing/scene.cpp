/*
 * Draws the road scene with ffmpeg and works out in C++ where its vehicle and plate must appear
 * and what the plate reads. Graph on one side, DrawnAt and PlateText on the other, compute the
 * same motion and text from the same constants, so a change to one side needs the same change in
 * the other. RenderFrames turns chosen frames of the graph into pixels. WriteModels fills a models
 * directory and ends with the text of Manifest.
 */
#include "testing/scene.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/files.h"
#include "testing/build_paths.h"
#include "testing/models.h"

namespace fp::testing::scene {

namespace {

// The vehicle's left edge at t seconds, as the graph computes it.
double VehicleX(double t) { return -kVehicleW + (kWidth + kVehicleW) * std::fmod(t, kPeriod) / kCross; }

// An overlay's position as ffmpeg places it on a 4:2:0 picture: the whole
// part of its expression, rounded down to an even pixel.
int OverlayAt(double x) { return static_cast<int>(x) & ~1; }

// [x, x + w) x [y, y + h) clipped to the frame; none when nothing is left.
std::optional<PixelBox> Clipped(int x, int y, int w, int h) {
  const int x0 = std::max(x, 0), x1 = std::min(x + w, kWidth);
  const int y0 = std::max(y, 0), y1 = std::min(y + h, kHeight);
  // A box that only touches the edge counts as gone: at frame 0 the vehicle spans -420 to 0, so
  // nothing of it is shown.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return PixelBox{static_cast<double>(x0), static_cast<double>(y0), static_cast<double>(x1 - x0),
                  static_cast<double>(y1 - y0)};
}

}  // namespace

std::string Graph() {
  // Must stay equal to VehicleX. The backslash keeps the comma inside mod from ending the filter,
  // and mod restarts the crossing every 2.4 seconds.
  const std::string x = fmt::format("-{0}+({1}+{0})*mod(t\\,{2})/{3}", kVehicleW, kWidth, kPeriod, kCross);
  const std::string n = fmt::format("trunc(t/{})", kPeriod);
  // Doubled braces come out of fmt as single ones, which ffmpeg's eif expansion needs; the escaped
  // colons separate eif's arguments and not drawtext's options. tw and th are the size of the
  // drawn text, which centres it on the plate.
  return fmt::format(
      "color=c={road}:size={W}x{H}:rate={R},noise=alls=12:allf=t[road];\n"
      "color=c={car}:size={VW}x{VH}:rate={R}[car];\n"
      "color=c=white:size={PW}x{PH}:rate={R}[plate];\n"
      "[road][car]overlay=x='{x}':y={VY}:eval=frame[withcar];\n"
      "[withcar][plate]overlay=x='{x}+{PX}':y={PY}:eval=frame,\n"
      "drawtext=fontfile={font}:fontsize=44:fontcolor=black:x='{x}+{PX}+({PW}-tw)/2':y='{PY}+({PH}-th)/2':"
      "text='FPR%{{eif\\:mod({n}\\,10)\\:d}}C%{{eif\\:mod({n}*37+13\\,90)+10\\:d}}'\n",
      fmt::arg("W", kWidth), fmt::arg("H", kHeight), fmt::arg("R", kRate), fmt::arg("VW", kVehicleW),
      fmt::arg("VH", kVehicleH), fmt::arg("VY", kVehicleY), fmt::arg("PW", kPlateW), fmt::arg("PH", kPlateH),
      fmt::arg("PX", kPlateDX), fmt::arg("PY", kPlateY), fmt::arg("x", x), fmt::arg("n", n),
      fmt::arg("font", kFont), fmt::arg("road", kRoadColour), fmt::arg("car", kVehicleColour));
}

// 37 shares no factor with 90, so the last number takes all values from 10 to 99 before it
// repeats. Vehicles 0, 1 and 2 give FPR0C23, FPR1C60 and FPR2C97.
std::string PlateText(long n) { return fmt::format("FPR{}C{}", n % 10, (n * 37 + 13) % 90 + 10); }

Drawn DrawnAt(int frame) {
  const double x = VehicleX(static_cast<double>(frame) / kRate);
  // The plate is placed from the unrounded x, as its overlay in the graph is. At frame 25, one
  // second in, x is about 811.6: the vehicle goes to 810 and the plate to 916, not to 810 + 105.
  return Drawn{Clipped(OverlayAt(x), kVehicleY, kVehicleW, kVehicleH),
               Clipped(OverlayAt(x + kPlateDX), kPlateY, kPlateW, kPlateH)};
}

Result<std::vector<std::vector<std::uint8_t>>> RenderFrames(const std::vector<int>& frames,
                                                            const std::string& workDir) {
  // is_sorted lets a repeated index through; select passes that frame once, so the byte count
  // below makes the call fail.
  if (frames.empty() || !std::is_sorted(frames.begin(), frames.end()) || frames.front() < 0) {
    return Fail("scene: frames must rise from 0 or later");
  }
  if (!std::filesystem::exists(kFont)) return Fail(std::string("scene: no font at ") + kFont);
  const std::string graph = workDir + "/scene.graph", out = workDir + "/scene.bgr";
  // The temporary stream closes at the end of this statement, so the graph is written out before
  // ffmpeg opens it.
  std::ofstream(graph) << Graph();
  std::string pick;
  // The sum is non-zero on a wanted frame, which is what select tests. For frames 0 and 25 it is
  // eq(n,0)+eq(n,25), and trim ends at 26, the first frame left out.
  for (int f : frames) pick += (pick.empty() ? "" : "+") + fmt::format("eq(n\\,{})", f);
  // The graph's frames end after the last one asked for; the clips' pixel
  // format before the conversion to BGR that the agent's capture makes.
  const std::string filters = fmt::format("trim=end_frame={},format=yuv420p,select='{}'", frames.back() + 1, pick);
  // The passthrough mode stops ffmpeg from filling the gaps between picked frames with copies.
  if (auto st = RunToEnd({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-graph_file", graph, "-i",
                          "scene", "-vf", filters, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "bgr24",
                          out});
      !st) {
    return Fail("scene: " + st.error().Text());
  }
  std::ifstream in(out, std::ios::binary);
  const std::vector<std::uint8_t> all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::size_t size = static_cast<std::size_t>(kWidth) * kHeight * 3;
  // A frame takes 1920 x 1080 x 3 = 6220800 bytes. An exact total also keeps the slices below
  // inside the buffer.
  if (all.size() != size * frames.size()) {
    return Fail(fmt::format("scene: ffmpeg wrote {} bytes for {} frames", all.size(), frames.size()));
  }
  std::vector<std::vector<std::uint8_t>> pictures;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    pictures.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i * size),
                          all.begin() + static_cast<std::ptrdiff_t>((i + 1) * size));
  }
  return pictures;
}

std::string Manifest() {
  // The detector's classes by their names (the entity side knows vehicles
  // by them); the rest stand in.
  const char* known[] = {"person", "bicycle", "car", "motorcycle", "airplane", "bus", "train", "truck"};
  std::string names;
  // Positions count, as kind_class_map refers to them: 2, 3, 5 and 7 are car, motorcycle, bus and
  // truck. Indexes 8 to 79 become class8 to class79.
  for (int i = 0; i < 80; ++i) {
    if (i > 0) names += ",";
    names += i < 8 ? fmt::format("\"{}\"", known[i]) : fmt::format("\"class{}\"", i);
  }
  return R"({"schema_version": 1, "models": {
  "yolo11m-coco": {"path": "scene_vehicle.onnx", "version": "1", "sha256": "REPLACE_AT_BUILD_TIME",
    "input_name": "images", "output_name": "output0", "imgsz": 640, "class_names": [)" +
         names + R"(],
    "kind_class_map": {"vehicle": [2, 3, 5, 7], "person": [0]}},
  "yolov8-plate-detector": {"path": "scene_plate.onnx", "version": "1", "sha256": "REPLACE_AT_BUILD_TIME",
    "input_name": "images", "output_name": "output0", "imgsz": 320, "class_names": ["p0", "p1", "plate"]},
  "paddle-ocr-det": {"path": "ch_PP-OCRv4_det_infer.onnx", "version": "4", "sha256": "REPLACE_AT_BUILD_TIME",
    "input_name": "x", "output_name": "sigmoid_0.tmp_0"},
  "paddle-ocr-rec": {"path": "ch_PP-OCRv4_rec_infer.onnx", "version": "4", "sha256": "REPLACE_AT_BUILD_TIME",
    "input_name": "x", "output_name": "softmax_11.tmp_0", "charset_file": "ppocr_keys_v1.txt"},
  "scrfd-10g-bnkps": {"path": "scrfd.onnx", "version": "1", "sha256": "REPLACE_AT_BUILD_TIME",
    "input_name": "input.1", "outputs": {"score_8": "score_8", "bbox_8": "bbox_8"}, "imgsz": 16}
}})";
}

Status WriteModels(const std::string& dir) {
  if (auto st = GenerateModels(dir); !st) return Fail("models: " + st.error().Text());
  if (auto st = GenerateSceneModels(dir); !st) return Fail("scene models: " + st.error().Text());
  const std::filesystem::path ocr = std::filesystem::path(SourceRoot()) / "third_party" / "models";
  for (const char* f : {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt"}) {
    std::error_code ec;
    std::filesystem::copy_file(ocr / f, std::filesystem::path(dir) / f,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Fail(std::string("OCR model ") + f + ": " + ec.message());
  }
  // Written last, so a failure above returns before a manifest names models that are not there.
  if (auto st = AtomicWriteFile(dir + "/MANIFEST.json", Manifest()); !st) return Fail("manifest: " + st.error().Text());
  return Ok();
}

}  // namespace fp::testing::scene
