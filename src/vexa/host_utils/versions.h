// Version texts: comparison by their numbers, and the format version of TorchScript files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// 1 when `ver1` is the later version, -1 when the earlier, 0 when equal by their numbers.
// The numbers are the runs of decimal digits; a missing number counts as 0 ("1.6" equals
// "1.6.0"). A text that begins or ends with a non-digit (or is empty) has an empty part
// and throws ValueError.
int version_compare(std::string_view ver1, std::string_view ver2);

// The installed PyTorch's version text (torch.__version__ of the interpreter the PyTorch
// loader runs, asked once); none when that interpreter cannot import PyTorch.
std::optional<std::string> installed_torch_version();

// version_compare of the installed PyTorch (its text cut before a "+") with `ver2`.
// Without PyTorch: ValueError "PyTorch is not available".
int torch_version_compare(std::string_view ver2,
                          const std::optional<std::string>& installed = installed_torch_version());

// Reads the version record of the TorchScript file `model` (the archive's last member,
// named ".../version") and warns when the PyTorch release of that format differs from the
// installed one, or "Check pt model version failed" when the last member is another
// record. Returns true. A file that is no archive, an unknown format number and a missing
// PyTorch (once a record was found) throw ValueError.
bool pt_version_check(const std::string& model,
                      const std::optional<std::string>& installed = installed_torch_version());

}  // namespace vexa
