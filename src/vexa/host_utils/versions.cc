/*
 * Compares version texts by their digit runs, asks the system's Python once which PyTorch it has,
 * and warns when a TorchScript file comes from another release. pt_version_check turns the first
 * line of the archive's version record into a release through kPtFormatRelease and hands it to
 * torch_version_compare, which cuts the installed text and calls version_compare. Numbers stay
 * digit strings throughout, so a long one cannot overflow an integer.
 */
#include "vexa/host_utils/versions.h"

#include <cctype>
#include <vector>

#include "support/error.h"
#include "support/format.h"
#include "support/memory_info.h"
#include "support/process.h"
#include "vexa/host_utils/internal.h"
#include "vexa/host_utils/zip_reader.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Numbers of a version text as digit strings without leading zeros ("" stands for 0).
std::vector<std::string> version_parts(std::string_view ver) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < ver.size() && std::isdigit(static_cast<unsigned char>(ver[j]))) ++j;
    if (j == i) fail("invalid version text '{}': it has an empty number part", ver);
    std::string_view digits = ver.substr(i, j - i);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Zero is kept as "" because version_compare fills a missing part with "": "1.6.0" gives {"1",
    // "6", ""} and so equals "1.6", while "1.06" gives {"1", "6"}.
    parts.emplace_back(digits == "0" ? "" : digits);
    if (j == ver.size()) break;
    while (j < ver.size() && !std::isdigit(static_cast<unsigned char>(ver[j]))) ++j;
    i = j;  // a trailing separator leaves an empty last part
  }
  return parts;
}

// Compares two numbers given as digit strings without leading zeros.
int compare_numbers(const std::string& a, const std::string& b) {
  // Without leading zeros the longer string is the larger number, so "10" beats "9" by length;
  // text order decides only between equal lengths, and "" (zero) is below every other number.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Serialisation-format number of a TorchScript archive -> the PyTorch release that writes it.
constexpr std::pair<std::string_view, std::string_view> kPtFormatRelease[] = {
    {"1", "1.3"}, {"2", "1.5"}, {"3", "1.6"}, {"4", "1.6"}, {"5", "1.7"}, {"6", "1.9"},
};

// A version record is a handful of bytes; anything far larger is no version record.
constexpr uint64_t kMaxVersionRecord = 1 << 20;

}  // namespace

int version_compare(std::string_view ver1, std::string_view ver2) {
  const std::vector<std::string> a = version_parts(ver1);
  const std::vector<std::string> b = version_parts(ver2);
  for (size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
    const int c = compare_numbers(k < a.size() ? a[k] : "", k < b.size() ? b[k] : "");
    if (c != 0) return c;
  }
  return 0;
}

std::optional<std::string> installed_torch_version() {
  // Asked once of the interpreter the PyTorch loader runs.
  static const std::optional<std::string> version = []() -> std::optional<std::string> {
    // An exception ends as none, just like a failed import, and the static keeps that answer too:
    // a failure is not tried again in this process.
    try {
      ProcessOptions options{.timeout = 120};
      cap_child_blas_threads(options.env);
      const ProcessResult r =
          run_process({"/usr/bin/python3", "-c", "import torch; print(torch.__version__)"}, options);
      if (!r.ok()) return std::nullopt;
      std::string v = r.out.substr(0, r.out.find('\n'));
      if (v.empty()) return std::nullopt;
      return v;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }();
  return version;
}

int torch_version_compare(std::string_view ver2, const std::optional<std::string>& installed) {
  if (!installed) fail("PyTorch is not available");
  // Left in, a suffix would count as version text: "2.1.0+cu118" would gain the part 118, and
  // "2.1.0+cpu" would throw for ending in a non-digit.
  const std::string_view v(*installed);
  return version_compare(v.substr(0, v.find('+')), ver2);
}

bool pt_version_check(const std::string& model, const std::optional<std::string>& installed) {
  ZipReader zip(model, "the model");
  if (zip.entries().empty()) fail("'{}' holds no records", model);
  const ZipEntry& last = zip.entries().back();
  const std::string suffix = "/version";
  // The size is tested first, since the compare position would wrap below zero for a name shorter
  // than the suffix.
  if (last.name.size() < suffix.size() || last.name.compare(last.name.size() - suffix.size(), suffix.size(), suffix)) {
    VEXALog::w("Check pt model version failed");
    return true;
  }
  const std::string record = zip.read(last, kMaxVersionRecord);
  if (!host_utils_detail::valid_utf8(record)) fail("the version record of '{}' is not UTF-8 text", model);
  const std::string first_line = record.substr(0, record.find('\n'));
  std::optional<std::string_view> release;
  for (const auto& [format, rel] : kPtFormatRelease)
    if (format == first_line) release = rel;
  if (!release) fail("unknown TorchScript format version '{}' in '{}'", first_line, model);
  // An empty `installed` has already thrown inside torch_version_compare, so the message may
  // dereference it. Format "3" maps to "1.6": an installed "1.6.0" is equal and silent, "1.6.1"
  // warns.
  if (torch_version_compare(*release, installed) != 0)
    VEXALog::w(
        fmt::format("Pt model version is {}(same as you can check through <netron>), but the installed "
                    "pytorch is {}. This could be some of the reason if loading pytorch model failed.",
                    *release, *installed));
  return true;
}

}  // namespace vexa
