// Draws the sample picture of the load check's check inputs, a 300x300 colour JPEG of a road
// under a sky, and writes it to every path given.
//
//   make_road_picture <out.jpg>...
#include <cstdio>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

int main(int argc, char** argv) {
  constexpr int kSize = 300, kHorizon = 120;
  cv::Mat img(kSize, kSize, CV_8UC3);
  // Sky: deep blue at the top to a pale haze at the horizon (BGR).
  for (int y = 0; y < kHorizon; ++y) {
    const double t = static_cast<double>(y) / kHorizon;
    img.row(y).setTo(cv::Scalar(235 - 20 * t, 170 + 60 * t, 90 + 140 * t));
  }
  // Fields: green, darker towards the viewer.
  for (int y = kHorizon; y < kSize; ++y) {
    const double t = static_cast<double>(y - kHorizon) / (kSize - kHorizon);
    img.row(y).setTo(cv::Scalar(60 - 30 * t, 170 - 60 * t, 90 - 40 * t));
  }
  // Hills on the horizon and a sun.
  cv::ellipse(img, {70, kHorizon}, {110, 28}, 0, 180, 360, cv::Scalar(70, 120, 80), cv::FILLED, cv::LINE_AA);
  cv::ellipse(img, {240, kHorizon}, {90, 20}, 0, 180, 360, cv::Scalar(90, 135, 95), cv::FILLED, cv::LINE_AA);
  cv::circle(img, {230, 45}, 18, cv::Scalar(120, 230, 255), cv::FILLED, cv::LINE_AA);
  // The road towards the vanishing point, its yellow edges and white centre dashes.
  const cv::Point vanish{150, kHorizon};
  std::vector<cv::Point> road{{vanish.x - 6, kHorizon}, {vanish.x + 6, kHorizon}, {280, kSize}, {20, kSize}};
  cv::fillConvexPoly(img, road, cv::Scalar(85, 85, 90), cv::LINE_AA);
  cv::line(img, {vanish.x - 5, kHorizon}, {28, kSize}, cv::Scalar(40, 200, 240), 3, cv::LINE_AA);
  cv::line(img, {vanish.x + 5, kHorizon}, {272, kSize}, cv::Scalar(40, 200, 240), 3, cv::LINE_AA);
  for (int k = 0; k < 8; ++k) {
    const double a = std::pow(static_cast<double>(k) / 8, 1.6), b = std::pow((k + 0.5) / 8, 1.6);
    const int y0 = kHorizon + static_cast<int>(a * (kSize - kHorizon));
    const int y1 = kHorizon + static_cast<int>(b * (kSize - kHorizon));
    cv::line(img, {vanish.x, y0}, {vanish.x, y1}, cv::Scalar(245, 245, 245), 1 + k / 2, cv::LINE_AA);
  }
  // A red car on the road and a tree beside it.
  cv::rectangle(img, {168, 200}, {214, 232}, cv::Scalar(40, 40, 200), cv::FILLED, cv::LINE_AA);
  cv::rectangle(img, {176, 188}, {206, 202}, cv::Scalar(60, 60, 170), cv::FILLED, cv::LINE_AA);
  cv::circle(img, {176, 234}, 6, cv::Scalar(20, 20, 20), cv::FILLED, cv::LINE_AA);
  cv::circle(img, {206, 234}, 6, cv::Scalar(20, 20, 20), cv::FILLED, cv::LINE_AA);
  cv::rectangle(img, {38, 150}, {46, 200}, cv::Scalar(30, 60, 100), cv::FILLED);
  cv::circle(img, {42, 140}, 22, cv::Scalar(40, 130, 40), cv::FILLED, cv::LINE_AA);

  const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, 92};
  for (int i = 1; i < argc; ++i) {
    if (!cv::imwrite(argv[i], img, params)) {
      std::fprintf(stderr, "make_road_picture: cannot write %s\n", argv[i]);
      return 1;
    }
  }
  return argc > 1 ? 0 : 2;
}
