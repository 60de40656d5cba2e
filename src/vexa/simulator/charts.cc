/*
 * Turns one tensor into a JPEG chart in three stages: the values are counted into bins, the
 * cumulative shares of those bins are searched for fixed milestones, and both are painted with
 * OpenCV onto one canvas. The same Histogram feeds the bars, the curve and the milestone marks, so
 * the three agree by construction. Data coordinates become pixels through two Axes that share
 * their x range, one scaled to counts and one to percent. Painting order matters, since later
 * shapes cover earlier ones, and the picture is written only once it is encoded in memory.
 */
#include "vexa/simulator/charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/error.h"
#include "support/files.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa {

// ---- numbers --------------------------------------------------------------------------

Histogram numpy_histogram(const Array& data, int64_t num_bin) {
  // Both checks come before any arithmetic: num_bin divides the range below, and minmax_element of
  // an empty vector would give end iterators that must not be dereferenced.
  if (num_bin < 1) fail("The histogram needs at least one bin, not {}", num_bin);
  if (data.size() == 0) fail("The histogram of an array without elements has no range");
  const std::vector<double> v = data.to_vector<double>();
  const auto [lo_it, hi_it] = std::minmax_element(v.begin(), v.end());
  double first = *lo_it, last = *hi_it;
  // A NaN anywhere makes numpy's autodetected range NaN.
  if (std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); }) || !std::isfinite(first) ||
      !std::isfinite(last))
    fail("The histogram range of values from {} to {} is not finite", first, last);
  // A constant tensor would make the range zero and norm infinite. Values all equal to 3 get the
  // range 2.5 to 3.5 instead, and with 50 bins they are counted in bin 25.
  if (first == last) {
    first -= 0.5;
    last += 0.5;
  }
  // np.linspace in float64, then the edges in the type numpy bins in.
  Array edges(DType::float64, {num_bin + 1});
  double* e = edges.mutable_data<double>();
  const double step = (last - first) / static_cast<double>(num_bin);
  for (int64_t i = 0; i < num_bin; ++i) e[i] = static_cast<double>(i) * step + first;
  // Set directly instead of computed, so that rounding in step can not move the last edge away
  // from the maximum.
  e[num_bin] = last;
  const DType d = data.dtype();
  // Edges are rounded to the type the data is binned in, so a float32 tensor is compared with
  // float32 edges. bfloat16 is widened to float32; integers and the rest use float64.
  const DType bin_type = d == DType::float16 || d == DType::float32 ? d
                         : d == DType::bfloat16                     ? DType::float32
                                                                    : DType::float64;
  Histogram h;
  h.edges = edges.astype(bin_type).to_vector<double>();
  h.hist.assign(static_cast<size_t>(num_bin), 0);
  const double norm = static_cast<double>(num_bin) / (last - first);
  for (const double x : v) {
    // First guess by scaling: for the range 0 to 10 in 50 bins norm is 5, so 3.1 falls into bin
    // 15. The maximum 10 gives 50, one past the end, and the clamp puts it into bin 49, which
    // makes the last bin closed.
    int64_t i = static_cast<int64_t>((x - first) * norm);
    i = std::clamp<int64_t>(i, 0, num_bin - 1);
    // The guess used the unrounded range while the stored edges may be rounded, so a value next to
    // an edge can be one bin off. These two steps move it by one, so that counts and edges agree.
    if (x < h.edges[i] && i > 0) --i;
    if (i != num_bin - 1 && x >= h.edges[i + 1]) ++i;
    ++h.hist[i];
  }
  return h;
}

// Works on the running share per bin. Counts 10, 80, 10 over the edges 0, 1, 2, 3 give shares 10,
// 90, 100. For stone 95 bins 1 and 2 are equally near, the first wins, and interpolating halfway
// from 90 to 100 gives the value 1.5. Stone 5 lies below the first share and gets no mark. The
// histogram must have at least two edges.
std::vector<Milestone> chart_milestones(const Histogram& h) {
  static const std::pair<const char*, double> kStones[] = {{"0.1", 0.1}, {"0.5", 0.5},   {"5", 5.0},
                                                           {"95", 95.0}, {"99.5", 99.5}, {"99.9", 99.9}};
  const int64_t num_bin = static_cast<int64_t>(h.hist.size());
  int64_t num_all = 0;
  for (int64_t c : h.hist) num_all += c;
  std::vector<double> acum(h.hist.size());
  double run = 0;
  for (size_t i = 0; i < h.hist.size(); ++i) {
    run += static_cast<double>(h.hist[i]) / static_cast<double>(num_all) * 100.0;
    acum[i] = run;
  }
  const double bin_width = h.edges[1] - h.edges[0];
  std::vector<Milestone> marks;
  for (const auto& [label, stone] : kStones) {
    int64_t close = 0;  // first of the nearest
    for (int64_t i = 1; i < num_bin; ++i)
      if (std::abs(acum[i] - stone) < std::abs(acum[close] - stone)) close = i;
    // Picks the pair of neighbouring bins around the stone: the nearest bin is the left one when
    // its share is still below the stone, otherwise the right one.
    const int64_t left = acum[close] < stone ? close : close - 1;
    const int64_t right = left + 1;
    // Also the bounds check for acum[left] and acum[right] below.
    if (left < 0 || right == num_bin) continue;
    const double y_dif = acum[right] - acum[left];
    // Across an empty bin the share does not grow: counts 94, 0, 6 and stone 95 give 94 on both
    // sides. The lower edge of the left bin is taken then, which avoids a division by zero.
    const double x =
        std::abs(y_dif) <= 1e-08 ? h.edges[left] : h.edges[left] + (stone - acum[left]) / y_dif * bin_width;
    marks.push_back({label, stone, x});
  }
  return marks;
}

// ---- drawing --------------------------------------------------------------------------

namespace {

// 40 x 24 inches at 100 dots per inch; the axes where matplotlib's default subplot puts them.
constexpr int kW = 4000, kH = 2400;
// In fractions of the canvas: 0.125 and 0.9 of the width, 0.12 and 0.89 of the height. Pixel rows
// count downwards, so kTop is the smaller number.
constexpr int kLeft = 500, kRight = 3600, kTop = 288, kBottom = 2136;
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
// Text heights in pixels of the point sizes used (10 pt default, 15 pt, x-large, xx-large).
constexpr double kPxSmall = 14, kPx15 = 21, kPxXLarge = 20, kPxXXLarge = 24;

// OpenCV takes the channels as blue, green, red, so kRed has its 255 last and kBlue is
// matplotlib's default blue, RGB 31, 119, 180.
const cv::Scalar kBlack(0, 0, 0), kWhite(255, 255, 255), kRed(0, 0, 255), kBlue(180, 119, 31), kGrey(204, 204, 204);

// Treats font scale 1 as 22 pixels high, so a 14 pixel text gets a scale of about 0.64.
double scale_for(double px) { return px / 22.0; }
int thickness_for(double px) { return px >= 20 ? 2 : 1; }

// Must use the same scale and thickness as the drawing calls, or centred and right-aligned text
// would be placed off its mark. The returned height excludes the part below the baseline.
cv::Size text_size(const std::string& s, double px) {
  int base = 0;
  return cv::getTextSize(s, kFont, scale_for(px), thickness_for(px), &base);
}

// Which point of the text the given x stands for: its left end, its middle or its right end.
enum class HAlign { left, center, right };
// Text with its baseline at `y`, placed by `h` around `x`.
void put(cv::Mat& img, const std::string& s, double x, double y, double px, const cv::Scalar& c,
         HAlign h = HAlign::left) {
  const cv::Size sz = text_size(s, px);
  const double dx = h == HAlign::left ? 0 : h == HAlign::center ? -sz.width / 2.0 : -sz.width;
  cv::putText(img, s, cv::Point(static_cast<int>(std::lround(x + dx)), static_cast<int>(std::lround(y))), kFont,
              scale_for(px), c, thickness_for(px), cv::LINE_AA);
}

// Text turned a quarter to the left, centred on (cx, cy).
void put_vertical(cv::Mat& img, const std::string& s, int cx, int cy, double px, const cv::Scalar& c) {
  const cv::Size sz = text_size(s, px);
  // The text is first drawn level on a white strip, because putText has no rotation. Twice the
  // text height leaves room for letters that reach below the baseline, such as the p of
  // "percent_acum".
  cv::Mat t(sz.height * 2 + 4, sz.width + 4, CV_8UC3, kWhite);
  cv::putText(t, s, cv::Point(2, sz.height + 2), kFont, scale_for(px), c, thickness_for(px), cv::LINE_AA);
  cv::Mat r;
  cv::rotate(t, r, cv::ROTATE_90_COUNTERCLOCKWISE);
  const int x0 = cx - r.cols / 2, y0 = cy - r.rows / 2;
  // Cut to the canvas, since a region outside a Mat is an error. The source region below is
  // shifted by the same amount, so that the visible part stays in place.
  const cv::Rect dst = cv::Rect(x0, y0, r.cols, r.rows) & cv::Rect(0, 0, img.cols, img.rows);
  if (dst.empty()) return;
  const cv::Mat src = r(cv::Rect(dst.x - x0, dst.y - y0, dst.width, dst.height));
  cv::Mat mask;
  // Copies just the pixels that are not pure white, so the strip's background does not blank what
  // is already drawn. Text in pure white would therefore not appear.
  cv::inRange(src, kWhite, kWhite, mask);
  cv::bitwise_not(mask, mask);
  src.copyTo(img(dst), mask);
}

// `digits` counts significant digits, not decimals: 0.123456 with 4 gives "0.1235".
std::string g_text(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

// Round tick positions (1, 2, 2.5, 5 times a power of ten) within [lo, hi].
std::vector<double> nice_ticks(double lo, double hi, int target = 8) {
  // The raw distance is rounded up to the next round step. For 0 to 100 with target 5 it is 20,
  // mag is 10, and 2 times 10 fits, giving ticks at 0, 20 and so on to 100. For 0 to 210 with
  // target 8 it is 26.25, just above 25, so the step becomes 50.
  const double raw = (hi - lo) / target;
  // Written as a negation so that a NaN distance is caught along with a zero or negative one.
  if (!(raw > 0)) return {lo};
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = 10 * mag;
  for (double m : {1.0, 2.0, 2.5, 5.0})
    if (raw <= m * mag) {
      step = m * mag;
      break;
    }
  std::vector<double> ticks;
  // The small slack keeps a tick at `hi` itself when the repeated addition overshoots it by a
  // rounding error.
  for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) ticks.push_back(t);
  return ticks;
}

// Maps data values linearly onto the plot area, with y1 at the top pixel row. Both ranges must
// have a width above zero, because they are divisors.
struct Axes {
  double x0, x1, y0, y1;
  double px(double x) const { return kLeft + (x - x0) / (x1 - x0) * (kRight - kLeft); }
  double py(double y) const { return kBottom - (y - y0) / (y1 - y0) * (kBottom - kTop); }
};

// The triangle points upwards, with (x, y) midway between its tip and its base.
void draw_triangle(cv::Mat& img, double x, double y, double size, const cv::Scalar& c) {
  const double r = size / 2;
  const cv::Point pts[3] = {cv::Point(static_cast<int>(x), static_cast<int>(y - r)),
                            cv::Point(static_cast<int>(x - r), static_cast<int>(y + r)),
                            cv::Point(static_cast<int>(x + r), static_cast<int>(y + r))};
  cv::fillConvexPoly(img, pts, 3, c, cv::LINE_AA);
}

}  // namespace

void _image_drawing(const Array& data, const std::string& name, int64_t num_bin, const std::string& img_path,
                    const std::string& stem) {
  // Comes first because it rejects empty and non-finite data. The dereferences of lo and hi below,
  // and the division by num_all, rely on that.
  const Histogram h = numpy_histogram(data, num_bin);
  const std::vector<double>& x = h.edges;
  const int64_t num_all = data.size();
  const std::vector<double> values = data.to_vector<double>();
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  // A constant tensor gets just its one bar: no bin texts, curve, milestones, percent axis or
  // legend. Its bar has a fixed width of 0.1 on the widened range of 1.
  const bool constant = *lo == *hi;
  const double bin_width = x[1] - x[0];
  const double bar_width = constant ? 0.1 : 0.97 * bin_width;

  cv::Mat img(kH, kW, CV_8UC3, kWhite);
  // Limits as matplotlib's autoscale gives them: 5 % margins, bars standing on zero.
  const int64_t max_count = *std::max_element(h.hist.begin(), h.hist.end());
  // The bars start at their lower edge, so the room for a bar at the last edge is part of the
  // span. Edges 0 to 10 in 50 bins give a bar width of 0.194 and a span of 10.194.
  const double span = x.back() + bar_width - x.front();
  const Axes ax1{x.front() - 0.05 * span, x.back() + bar_width + 0.05 * span, 0.0,
                 static_cast<double>(std::max<int64_t>(max_count, 1)) * 1.05};
  const Axes twin{ax1.x0, ax1.x1, 0.0, 100.0};

  // Bars at every edge, the last one empty.
  for (size_t i = 0; i < x.size(); ++i) {
    const double count = i < h.hist.size() ? static_cast<double>(h.hist[i]) : 0.0;
    // A filled rectangle includes both its corners, so a zero count would still leave a line along
    // the base.
    if (count <= 0) continue;
    cv::rectangle(img, cv::Point(static_cast<int>(std::lround(ax1.px(x[i]))), static_cast<int>(ax1.py(count))),
                  cv::Point(static_cast<int>(std::lround(ax1.px(x[i] + bar_width))), kBottom), kBlue, cv::FILLED);
  }

  std::vector<double> acum;
  if (!constant) {
    // Count and share of every bin at its lower edge, on top of its bar.
    double run = 0;
    for (size_t i = 0; i < h.hist.size(); ++i) {
      const double pct = static_cast<double>(h.hist[i]) / static_cast<double>(num_all) * 100.0;
      run += pct;
      acum.push_back(run);
      char share[32];
      std::snprintf(share, sizeof share, "P:%.2f", pct);
      const double bx = ax1.px(x[i]), by = ax1.py(static_cast<double>(h.hist[i]));
      // The count stands 1.4 text heights above the share, so that the two lines do not overlap.
      put(img, "N:" + std::to_string(h.hist[i]), bx, by - kPxSmall * 1.4, kPxSmall, kBlack);
      put(img, std::string(share) + "%", bx, by, kPxSmall, kBlack);
    }
    // Cumulative share over the bin centres.
    std::vector<cv::Point> curve;
    for (size_t i = 0; i < acum.size(); ++i)
      curve.emplace_back(static_cast<int>(std::lround(twin.px(x[i] + bin_width / 2))),
                         static_cast<int>(std::lround(twin.py(acum[i]))));
    cv::polylines(img, curve, false, kRed, 3, cv::LINE_AA);
    // Milestones: a red triangle and "  <value>@<stone>%".
    for (const Milestone& m : chart_milestones(h)) {
      // The milestone value is interpolated between lower edges, whereas the curve has its points
      // at bin centres. The shift by half a bin puts the triangle onto the curve.
      const double mx = twin.px(m.value + bin_width / 2), my = twin.py(m.percent);
      draw_triangle(img, mx, my, 28, kRed);
      put(img, "  " + g_text(m.value, 5) + "@" + m.stone + "%", mx, my, kPxXXLarge, kRed);
    }
    // The right axis: 0 to 100, labelled in the curve's colour.
    cv::line(img, cv::Point(kRight, kTop), cv::Point(kRight, kBottom), kBlack, 2);
    for (double t : nice_ticks(0, 100, 5)) {
      const int ty = static_cast<int>(std::lround(twin.py(t)));
      cv::line(img, cv::Point(kRight, ty), cv::Point(kRight + 10, ty), kBlack, 2);
      put(img, g_text(t, 6), kRight + 16, ty + kPxSmall / 2, kPxSmall, kBlack);
    }
    put_vertical(img, "percent_acum", kRight + 110, (kTop + kBottom) / 2, kPxXXLarge, kRed);
  }

  // Axes frame, left ticks (15 pt labels), a tick at every edge, labels and title.
  cv::line(img, cv::Point(kLeft, kTop), cv::Point(kLeft, kBottom), kBlack, 2);
  cv::line(img, cv::Point(kLeft, kBottom), cv::Point(kRight, kBottom), kBlack, 2);
  cv::line(img, cv::Point(kLeft, kTop), cv::Point(kRight, kTop), kBlack, 2);
  // For other tensors this side of the frame was drawn above, together with the percent axis.
  if (constant) cv::line(img, cv::Point(kRight, kTop), cv::Point(kRight, kBottom), kBlack, 2);
  for (double t : nice_ticks(0, ax1.y1)) {
    const int ty = static_cast<int>(std::lround(ax1.py(t)));
    cv::line(img, cv::Point(kLeft - 10, ty), cv::Point(kLeft, ty), kBlack, 2);
    // Half the text height is added because `y` is the baseline; this centres the label on its
    // tick.
    put(img, g_text(t, 6), kLeft - 16, ty + kPx15 / 2, kPx15, kBlack, HAlign::right);
  }
  for (double e : x) {
    const int tx = static_cast<int>(std::lround(ax1.px(e)));
    cv::line(img, cv::Point(tx, kBottom), cv::Point(tx, kBottom + 10), kBlack, 2);
    put(img, g_text(e, 4), tx, kBottom + 16 + kPxSmall, kPxSmall, kBlack, HAlign::center);
  }
  put_vertical(img, "Count", kLeft - 150, (kTop + kBottom) / 2, kPxXXLarge, kBlack);
  put(img, "The Distribution of " + name + " Data", (kLeft + kRight) / 2.0, kTop - 20, kPxXLarge, kBlack,
      HAlign::center);

  if (!constant) {
    // Legend: "Distribution" (the bars) and "Percent_acum" (the curve).
    const int lx = kLeft + 30, ly = kTop + 30, row = 44;
    // Swatch and gap, then the wider of the two labels, then a right margin. The box is filled
    // white and comes after bars and curve, so it hides what lies beneath it.
    const int lw = 60 + 20 +
                   std::max(text_size("Distribution", kPxXXLarge).width, text_size("Percent_acum", kPxXXLarge).width) +
                   30;
    cv::rectangle(img, cv::Rect(lx, ly, lw, 2 * row + 20), kWhite, cv::FILLED);
    cv::rectangle(img, cv::Rect(lx, ly, lw, 2 * row + 20), kGrey, 2);
    cv::rectangle(img, cv::Rect(lx + 15, ly + 18, 50, 22), kBlue, cv::FILLED);
    put(img, "Distribution", lx + 85, ly + 40, kPxXXLarge, kBlack);
    cv::line(img, cv::Point(lx + 15, ly + 18 + row + 11), cv::Point(lx + 65, ly + 18 + row + 11), kRed, 3);
    put(img, "Percent_acum", lx + 85, ly + 40 + row, kPxXXLarge, kBlack);
  }

  // Encoding into memory first means that a failed encoding leaves an existing picture untouched.
  std::vector<uchar> jpeg;
  if (!cv::imencode(".jpg", img, jpeg)) fail("Can not encode the distribution chart of '{}'", name);
  write_file_atomic(img_path + "/" + (stem.empty() ? tensor_file_stem(name) : stem) + ".jpg",
                    std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()), {.sync = false});
}

}  // namespace vexa
