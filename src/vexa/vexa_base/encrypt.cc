// get_encrypted_vexa_model: the packaged encryption tool run on a device model file.
#include <filesystem>

#include "support/files.h"
#include "support/format.h"
#include "support/process.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa {

namespace {

// A text level goes to the tool as it stands; any other value is turned into its argument by str.
std::string level_text(const Value& level) { return level.is_text() ? level.as_text() : str(level); }

}  // namespace

// Returns the tool's own status, or -1 when the tool is not found, cannot be started or is ended
// by a signal. Statuses above 127 come back negative: 200 gives 200 - 256 = -56, and 255 gives -1
// as well.
int VEXABase::get_encrypted_vexa_model(const std::string& input_model, const std::string& output_model,
                                       const Value& crypt_level) {
  return error_catch([&] {
    TraceScope scope;
    const std::optional<std::string> tool = get_vexa_crypt_tool_path();
    if (!tool) {
      VEXALog::e("Can not find vexa_crypt_tool. Please check the installation is complete!", false);
      return -1;
    }
    const std::string program = path_join(root_dir, *tool);
    ProcessResult r;
    try {
      // The tool shares this process's standard streams, so nothing of its output is kept in `r`.
      r = run_process({program, input_model, output_model, level_text(crypt_level)}, {.inherit_stdio = true});
    } catch (const ValueError& e) {
      VEXALog::e(fmt::format("Can not run vexa_crypt_tool ({}). Please check the installation is complete!", e.what()),
                 false);
      return -1;
    }
    // Tested before the exit code, which is used only for a tool that ended by itself.
    if (r.signal) {
      VEXALog::e(fmt::format("vexa_crypt_tool was ended by signal {}!", r.signal), false);
      return -1;
    }
    // The exit status (0..255) as a signed 8-bit value.
    return r.exit_code > 127 ? r.exit_code - 256 : r.exit_code;
  });
}

}  // namespace vexa
