// Context creation and model transfer; the SDK and driver versions; the precompiled model.
#include <cctype>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "vexa/fbs/device_model.h"
#include "vexa/host_utils/versions.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_runtime/internal.h"
#include "vexa/vexa_runtime/vexa_runtime.h"

namespace vexa {

namespace {

// Both fields are byte counts. The threshold is exclusive: a model of exactly that length still
// goes in one piece.
struct TransferPlan {
  uint64_t threshold;
  uint64_t split_size;
};

// Models longer than the threshold travel in pieces of split_size bytes.
const OrderedMap<std::string, TransferPlan>& large_model_plan() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. Keys are lower case because the lookup lowers the chip name first. The "default" entry
  // has to stay: it serves chips without a plan of their own, and its iterator is used without a
  // check for end().
  static const OrderedMap<std::string, TransferPlan> plan = {
      {"qz0300", {1073741824, 134217728}},
      {"qz0400", {2147483648, 268435456}},
      {"mini_rt_platform", {8388608, 1048576}},
      {"default", {1073741824, 134217728}},
  };
  return plan;
}

// Compares exact lower-case names, so the caller lowers the chip name first; "QY0110" would not
// match.
bool is_mini_rt_chip(std::string_view chip) {
  return chip == "qy0110" || chip == "qy0120" || chip == "qy0110b" || chip == "qy0120b";
}

constexpr std::string_view kServerGuide = "README.md of the toolkit, section \"Runtime library and virtual board\"";

// Same scale as _version_to_num with three parts of weight 1000: 2 * 1000000 + 0 * 1000 + 0. The
// comparison in build_graph refuses this value itself, so 2.0.1, which is 2000001, is the first
// release accepted.
constexpr int64_t kSplitMinServer = 2000000;  // 2.0.0

// Why a board refuses a device model of another chip: the chip its description names and
// the board's; the virtual board's chip is a setting.
std::string chip_mismatch(std::span<const uint8_t> vexa_model, const BoardInfo& board) {
  std::string model_chip;
  // This runs while another error is being reported, so a parse failure must not replace that
  // error. Any exception from reading the model only costs the message the chip's name.
  try {
    const std::string_view bytes(reinterpret_cast<const char*>(vexa_model.data()), vexa_model.size());
    const device_model::Header h = device_model::read_header(bytes);
    // Other kinds of model leave model_chip empty, which gives the general wording below.
    if (h.kind == device_model::Kind::full || h.kind == device_model::Kind::mini)
      model_chip = device_model::read_description(bytes, h).target_platform;
  } catch (const std::exception&) {
    model_chip.clear();  // an encrypted or damaged description names no chip
  }
  std::string why = model_chip.empty() ? "the model is built for another chip"
                                       : fmt::format("the model is built for '{}'", model_chip);
  // Three cases: a known chip, a device tree without names, and a device tree whose names match no
  // known chip. The last one quotes the names so that the user can see what the board reported.
  if (board.target_platform)
    why += fmt::format(", the board is a {}", *board.target_platform);
  else if (board.compatible.empty())
    why += ", the board's chip is unknown (its device tree names none)";
  else
    why += fmt::format(", the board's chip is unknown: its device tree names '{}', no chip the toolkit knows",
                       fmt::join(board.compatible, "', '"));
  if (board.virtual_board) why += " (VEXA_VIRTUAL_BOARD_CHIP sets the chip of the virtual board)";
  return why;
}

}  // namespace

// ---- flags and transfer ------------------------------------------------------------------

uint32_t VEXARuntime::init_flags(uint64_t model_size, bool load_model_in_npu) const {
  uint32_t flag = VEXA_FLAG_PRIOR_MEDIUM;
  // Memory evaluation sets the performance bit as well as its own, so eval_memory alone yields two
  // collection flags.
  if (perf_debug || eval_memory) flag |= VEXA_FLAG_COLLECT_PERF_MASK;
  if (eval_memory) flag |= VEXA_FLAG_PRIV_COLLECT_MEMPROFILE_MASK;
  if (async_mode) flag |= VEXA_FLAG_ASYNC_MASK;
  if (load_model_in_npu) flag |= VEXA_FLAG_LOAD_MODEL_IN_NPU;
  // The conditional is evaluated first and its result is then or-ed into flag. Every dump_type
  // other than exactly "float" selects the quantized dump.
  if (dump) flag |= dump_type == "float" ? VEXA_FLAG_PRIV_DUMP_FEATURE : VEXA_FLAG_PRIV_DUMP_FEATURE_QUANT;
  if (fallback_prior_dev == "gpu") flag |= VEXA_FLAG_EXECUTE_FALLBACK_PRIOR_DEVICE_GPU;
  // Uses the same size decision as build_graph, so the split flag and the split size handed to
  // vexa_init2 agree. Changing the rule in only one of the two places would break that.
  if (get_transfer_size_info(model_size).need_split) flag |= VEXA_FLAG_PRIV_TRANSFER_SPLIT_MODEL;
  return flag;
}

TransferSize VEXARuntime::get_transfer_size_info(uint64_t vexa_model_size) const {
  return get_transfer_size_info(target_soc, vexa_model_size, debug_full_runtime);
}

// Decides whether a model travels in pieces and how long each one is. Without a split, the
// returned size is the model's full length. For "QY0110" and 10000000 bytes the key becomes
// "mini_rt_platform", the threshold 8388608 is exceeded and the result is {true, 1048576}; on
// "qz0400" the same model stays whole.
TransferSize VEXARuntime::get_transfer_size_info(std::string_view target_soc, uint64_t vexa_model_size,
                                                 bool debug_full_runtime) {
  std::string key = runtime_detail::lower(target_soc);
  if (is_mini_rt_chip(key)) {
    // With the full runtime on a mini chip the model is never split, whatever its length, so this
    // return comes before the table lookup.
    if (debug_full_runtime) return {false, vexa_model_size};
    key = "mini_rt_platform";
  }
  auto it = large_model_plan().find(key);
  if (it == large_model_plan().end()) it = large_model_plan().find("default");
  if (vexa_model_size > it->second.threshold) return {true, it->second.split_size};
  return {false, vexa_model_size};
}

// ---- server version ----------------------------------------------------------------------

// The first "vexa_server: <d>.<d>.<d>" of the server's text, read by a loop over the
// characters (a recursive matcher takes a frame a character of a long run of digits).
std::optional<std::string> VEXARuntime::_extract_version(std::string_view text) {
  constexpr std::string_view kLead = "vexa_server: ";
  // Moves i past a run of digits and tells whether there was at least one, so an empty version
  // part fails the match.
  const auto digits = [&](size_t& i) {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  // A lead without a full version after it does not end the search; the next one is tried from one
  // character further on. "vexa_server: 2.1 vexa_server: 2.1.3 (x)" therefore gives "2.1.3".
  for (size_t at = text.find(kLead); at != std::string_view::npos; at = text.find(kLead, at + 1)) {
    const size_t from = at + kLead.size();
    size_t i = from;
    // Each bounds test stands before the read of text[i], since the text may end anywhere. The i++
    // also steps over a character that is not a dot, which is harmless because i is then dropped.
    if (digits(i) && i < text.size() && text[i++] == '.' && digits(i) && i < text.size() && text[i++] == '.' &&
        digits(i))
      return std::string(text.substr(from, i - from));
  }
  return std::nullopt;
}

// Turns a dotted version into one number that compares in version order, each part weighted by a
// power of part_size. With max_parts 3 and part_size 1000, "1.7.5" gives 1 * 1000000 + 7 * 1000 +
// 5 = 1007005. No version gives 0. Order holds only while the parts after the first stay below
// part_size.
int64_t VEXARuntime::_version_to_num(const std::optional<std::string>& ver_str, int max_parts, int64_t part_size) {
  if (!ver_str) return 0;
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at every dot and keeps empty parts, so "2..1" yields an empty middle part that is
  // rejected below rather than skipped.
  for (;;) {
    const size_t p = ver_str->find('.', start);
    parts.push_back(ver_str->substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  int64_t num = 0;
  // Parts beyond max_parts are ignored without being checked. Missing parts count as 0, because
  // the weight depends on max_parts and not on how many parts were found.
  for (int i = 0; i < max_parts && i < static_cast<int>(parts.size()); ++i) {
    const std::string& part = parts[static_cast<size_t>(i)];
    // Fifteen digits keep the value v itself within 64 bits.
    if (part.empty() || part.size() > 15)
      throw VEXARuntimeError(fmt::format("invalid version part '{}' in '{}'", part, *ver_str));
    int64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') throw VEXARuntimeError(fmt::format("invalid version part '{}' in '{}'", part, *ver_str));
      v = v * 10 + (c - '0');
    }
    int64_t weight = 1;
    for (int k = 0; k < max_parts - i - 1; ++k) weight *= part_size;
    num += v * weight;
  }
  return num;
}

// ---- context creation --------------------------------------------------------------------

int32_t VEXARuntime::build_graph(std::string_view vexa_model, bool load_model_in_npu) {
  return build_graph(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(vexa_model.data()), vexa_model.size()),
                     load_model_in_npu);
}

int32_t VEXARuntime::build_graph(std::span<const uint8_t> vexa_model, bool load_model_in_npu) {
  const VEXAApiLib& l = api();
  const uint64_t size = vexa_model.size();
  if (size > std::numeric_limits<uint32_t>::max())
    throw VEXARuntimeError(
        fmt::format("The device model is {} bytes: the runtime library takes models below 4 GiB", size));
  // The mask is held in a wider signed type. Without this test the cast further down would wrap,
  // turning -1 into a mask with all 32 bits set.
  if (core_mask < 0 || core_mask > std::numeric_limits<uint32_t>::max())
    throw VEXARuntimeError(fmt::format("core_mask {} does not fit the runtime's 32-bit core mask", core_mask));
  const uint32_t flag = init_flags(size, load_model_in_npu);
  const TransferSize transfer = get_transfer_size_info(size);

  vexa_context new_context = 0;
  VEXARtInitExtend init_ext{};
  // The narrowing loses nothing: an unsplit size was checked above, and the piece sizes in the
  // plan table fit 32 bits.
  init_ext.model_split_size = static_cast<uint32_t>(transfer.size);
  VEXADevInitExtend dev_ext{};
  // dev_ext keeps a bare pointer into this string, so the string has to live until vexa_init2
  // returns.
  const std::string id = device_id.value_or("");
  dev_ext.device_id = id.c_str();
  // The handle goes into a local first, so a failed creation leaves the context member as it was.
  // The extension records are passed only when they apply; otherwise the library gets null.
  int32_t ret = l.vexa_init2(&new_context, const_cast<uint8_t*>(vexa_model.data()), static_cast<uint32_t>(size), flag,
                             transfer.need_split ? &init_ext : nullptr, device_id ? &dev_ext : nullptr);
  if (ret < 0) {
    const std::string name = ret_code_name(ret);
    // Asked before the code is examined further, because the library's reason has to be read right
    // after the failing call. On the virtual board this can throw OutOfMemory and so skip the
    // branches below.
    const std::string why = runtime_detail::failure(l, ret, board_info.virtual_board);
    if (name == "VEXA_ERR_DEVICE_UNAVAILABLE")
      fail(logged,
           "The vexa_server on the concected device is abnormal, please start the vexa_server on the device "
           "according to:\n{:15}{}",
           "", kServerGuide);
    if (name == "VEXA_ERR_TARGET_PLATFORM_UNMATCH")
      throw VEXARuntimeError(
          fmt::format("VEXA init failed. error code: {}: {}", name, chip_mismatch(vexa_model, board_info)));
    throw VEXARuntimeError(fmt::format("VEXA init failed. error code: {}", why));
  }
  context = new_context;
  // The cached input and output counts are keyed by the context handle. A new context could carry
  // the same handle value as an earlier one, so the cache is dropped explicitly.
  counts_.reset();
  graph_is_built = true;

  // Needs the context stored above, and fills drv_ser_ver, which the split check dereferences. A
  // version already known is not queried again.
  if (!drv_ser_ver) (void)get_sdk_version();

  // A split transfer needs a server above 2.0.0. A version that is known and too old ends
  // the creation (the context goes); one that cannot be read only warns.
  if (transfer.need_split) {
    std::optional<int64_t> server;
    try {
      const std::optional<std::string> ver = _extract_version(*drv_ser_ver);
      // An oversized version part throws here and is caught below, so it counts as unreadable and
      // leads to the warning instead of ending the creation.
      if (ver) server = _version_to_num(ver);
    } catch (const std::exception&) {
      server.reset();
    }
    if (!server) {
      VEXALog::w("Failed to get vexa server version, please check if vexa_server is running.");
    } else if (*server <= kSplitMinServer) {
      (void)l.vexa_destroy(*context);
      // The destroyed handle is forgotten before the error is raised, so later calls cannot use
      // it.
      context.reset();
      graph_is_built = false;
      fail(logged,
           "model size is greater than 8MB, vexa server version is lower than 2.0.0b0, can not support split model, "
           "please update vexa server version to 2.0.1 or higher.");
    }
  }

  // A mask of 0 means that no call is made, and the result returned is then that of vexa_init2.
  // This comes after the split check, which may destroy the context.
  if (core_mask != 0) {
    ret = l.vexa_set_core_mask(*context, static_cast<uint32_t>(core_mask));
    if (ret < 0)
      throw VEXARuntimeError(fmt::format("VEXA set core mask failed. error code: {}",
                                         runtime_detail::failure(api(), ret, board_info.virtual_board)));
  }
  return ret;
}

// ---- versions ----------------------------------------------------------------------------

SdkVersion VEXARuntime::get_sdk_version() {
  const VEXAApiLib& l = api();
  const vexa_context c = ctx();
  char api_buf[VEXA_VERSION_BUF_LEN] = {};
  char drv_buf[VEXA_VERSION_BUF_LEN] = {};
  int32_t api_len = 0, drv_len = 0;
  // Emptied before the call, so that a failure does not leave the version of an earlier query
  // standing.
  api_ver = "";
  const int32_t ret = l.vexa_get_sdk_version(c, api_buf, &api_len, drv_buf, &drv_len);
  if (ret < 0)
    throw VEXARuntimeError(fmt::format("Call vexa_get_sdk_version Failed. Error code: {}",
                                       runtime_detail::failure(api(), ret, board_info.virtual_board)));
  api_ver = runtime_detail::bytes_text(api_buf, sizeof(api_buf), api_len, "vexa_get_sdk_version", "API version");
  const std::string drv =
      runtime_detail::bytes_text(drv_buf, sizeof(drv_buf), drv_len, "vexa_get_sdk_version", "driver version");
  const size_t lf = drv.find('\n');
  // Exactly one line feed is accepted: the part before it is the server's version, the rest the
  // runtime's. A line feed after the second line counts as another one and is refused too. Both
  // members are assigned only once the text has passed.
  if (lf == std::string::npos || drv.find('\n', lf + 1) != std::string::npos)
    throw VEXARuntimeError(
        fmt::format("The driver version text of vexa_get_sdk_version does not give two lines: '{}'", drv));
  drv_ser_ver = drv.substr(0, lf);
  drv_rt_ver = drv.substr(lf + 1);
  const std::string rule(46, '=');
  SdkVersion out;
  out.banner = fmt::format("{}\nVEXA VERSION:\n  API: {}\n  DRV: {}\n       {}\n{}\n", rule, *api_ver, *drv_ser_ver,
                           *drv_rt_ver, rule);
  out.api_ver = *api_ver;
  out.drv_ver = drv;
  return out;
}

// ---- precompiled model -------------------------------------------------------------------

std::string VEXARuntime::_driver_version(std::string_view drv_text) {
  // The general rule would yield "0.91" for this exact text, which compares as major 0, minor 91
  // instead of 0.9.1.
  if (drv_text == "0.91 (237fb1a build: 2018-12-29 16:46:59)") return "0.9.1";
  size_t b = 0;
  while (b < drv_text.size() && std::isspace(static_cast<unsigned char>(drv_text[b]))) ++b;
  size_t e = b;
  while (e < drv_text.size() && !std::isspace(static_cast<unsigned char>(drv_text[e]))) ++e;
  return std::string(drv_text.substr(b, e - b));
}

std::string VEXARuntime::get_precompile_model() {
  // Querying the version also refreshes api_ver, drv_ser_ver and drv_rt_ver. The driver is checked
  // before the length is asked for, so one that is too old gets the clear message.
  const std::string drv = _driver_version(get_sdk_version().drv_ver);
  if (version_compare(drv, PRECOMPILE_MIN_DRV_VER) < 0)
    throw VEXARuntimeError(fmt::format("Driver version {} lower than {}, precompile_model is not supported.", drv,
                                       PRECOMPILE_MIN_DRV_VER));
  const VEXAApiLib& l = api();
  const vexa_context c = ctx();
  const long size = l.vexa_get_vexa_precompile_len(c);
  if (size < 0)
    throw VEXARuntimeError(fmt::format("Get precompile length failed. Error code: {}",
                                       runtime_detail::failure(api(), size, board_info.virtual_board)));
  // The length from the first call sizes the buffer that the second one fills. The string holds
  // raw bytes and may contain zeros, so callers must go by its size().
  std::string buffer(static_cast<size_t>(size), '\0');
  const int32_t ret = l.vexa_get_vexa_precompile(c, buffer.data(), size);
  if (ret < 0)
    throw VEXARuntimeError(fmt::format("Get precompile model failed. Error code: {}",
                                       runtime_detail::failure(api(), ret, board_info.virtual_board)));
  return buffer;
}

}  // namespace vexa
