// The plate OCR pipeline against the real text detector and recogniser
// that scripts/setup.sh fetches into third_party/models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "inference/plate_ocr.h"
#include "inference/session.h"
#include "testing/build_paths.h"


namespace fp::inference {
namespace {

const std::string kModels = std::string(fp::testing::SourceRoot()) + "/third_party/models";
const std::string kDetFile = kModels + "/ch_PP-OCRv4_det_infer.onnx";
const std::string kRecFile = kModels + "/ch_PP-OCRv4_rec_infer.onnx";
const std::string kKeysFile = kModels + "/ppocr_keys_v1.txt";

// The manifest entries of the two models as they ship.
DetectorEntry OCREntry(const std::string& output) {
  DetectorEntry e;
  e.InputName = "x";
  e.OutputName = output;
  return e;
}

SessionPtr Open(const std::string& path, const DetectorEntry& e) {
  SessionOptions o;
  o.ModelPath = path;
  o.InputName = e.InputName;
  o.OutputName = e.OutputName;
  o.PreferredProvider = {"cpu"};
  o.IntraOpNumThreads = 2;
  o.InterOpNumThreads = 1;
  auto s = DefaultSessionFactory(o);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : nullptr;
}

// A plate as the plate detector crops it: dark characters on a light
// plate with a dark rim, a little of the car around it.
cv::Mat Plate(const std::string& text, int w, int h, double scale, int thickness) {
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(60, 70, 80));
  cv::rectangle(img, cv::Rect(4, 4, w - 8, h - 8), cv::Scalar(235, 235, 235), cv::FILLED);
  cv::rectangle(img, cv::Rect(4, 4, w - 8, h - 8), cv::Scalar(30, 30, 30), 2);
  int base = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &base);
  const cv::Point org((w - size.width) / 2, (h + size.height) / 2);
  cv::putText(img, text, org, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(20, 20, 20), thickness, cv::LINE_AA);
  return img;
}

TEST(OcrPipelineRealModels, ReadsARenderedPlate) {
  for (const auto& f : {kDetFile, kRecFile, kKeysFile}) {
    if (!std::filesystem::exists(f)) {
      GTEST_SKIP() << "OCR models missing (" << f << "): scripts/setup.sh fetches them into third_party/models";
    }
  }
  ::setenv("ORT_DYLIB_PATH", fp::testing::OrtLibrary(), 1);
  OCRPipelineOpts opts;
  opts.DetModel = OCREntry("sigmoid_0.tmp_0");
  opts.RecModel = OCREntry("softmax_11.tmp_0");
  SessionPtr det = Open(kDetFile, opts.DetModel);
  SessionPtr rec = Open(kRecFile, opts.RecModel);
  ASSERT_TRUE(det && rec);
  opts.Det = det.get();
  opts.Rec = rec.get();
  auto charset = LoadCharset(kKeysFile);
  ASSERT_TRUE(charset) << charset.error().Text();
  opts.Charset = std::make_shared<const CharacterList>(std::move(*charset));

  struct Case {
    const char* name;
    std::string text;
    int w, h;
    double scale;
    int thickness;
  };
  // A plate as a 1080p camera crops it, and a small far one that the
  // pipeline enlarges first.
  const std::vector<Case> cases = {
      {"near", "ABC1234", 320, 90, 1.6, 3},
      {"far", "BRA2E19", 96, 32, 0.55, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat img = Plate(c.text, c.w, c.h, c.scale, c.thickness);
    auto got = OcrPipeline(img.data, img.total() * img.elemSize(), img.cols, img.rows, opts);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_FALSE(got->empty()) << "no text found";
    EXPECT_EQ(got->front().Text, c.text) << "confidence " << got->front().Confidence;
    EXPECT_GT(got->front().Confidence, 0.5f);
  }
}

}  // namespace
}  // namespace fp::inference
