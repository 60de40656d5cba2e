// The on-board tensor dump of the accuracy analysis: one board inference with float dumps
// of every tensor, pulled into <output_dir>/runtime/npy, with a text copy of each tensor in
// <output_dir>/runtime.
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "support/error.h"
#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/simulator/dump_match.h"
#include "vexa/vexa_base/dump_steps.h"
#include "vexa/vexa_base/runtime_io.h"
#include "vexa/vexa_base/vexa_base.h"
#include "vexa/vexa_log/error_catch.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/progress.h"
#include "vexa/vexa_platform/vexa_platform.h"
#include "vexa/vexa_runtime/vexa_runtime.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa {

namespace fs = std::filesystem;

namespace {

// Returns a view into the argument without copying, so the text must outlive the result. Only the
// end is cut: " ok \r\n" becomes " ok".
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// The folders a call makes on the way to its output folder, deepest first: on a failure they go
// again while they hold nothing, so that a refused call leaves no empty folder behind.
struct MadeFolders {
  std::vector<fs::path> made;
  // Set to true once the call has succeeded; the destructor then leaves every folder in place.
  bool kept = false;
  // Must run before the folders are created, since it records those that do not exist yet. With
  // only /a present, "/a/b/c" records /a/b/c and then /a/b. A dangling link counts as existing,
  // because symlink_status does not follow it.
  explicit MadeFolders(const std::string& folder) {
    std::error_code ec;
    fs::path p(folder);
    if (p.filename().empty()) p = p.parent_path();  // a trailing separator
    for (; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
      made.push_back(p);
      // A root is its own parent, so without this stop the loop would not end when the root itself
      // is missing.
      if (p == p.parent_path()) break;
    }
  }
  ~MadeFolders() {
    if (kept) return;
    std::error_code ec;
    // Going deepest first lets a parent become empty before its turn. A folder that holds
    // something stays, and so do its parents.
    for (const fs::path& p : made)
      if (fs::is_directory(fs::symlink_status(p, ec)) && fs::is_empty(p, ec) && !ec) fs::remove(p, ec);
  }
};

// Gives a reference into `rec`; the tensor name serves only the error message.
const Value& field(const Map& rec, const std::string& name, const char* key) {
  const auto it = rec.find(key);
  if (it == rec.end()) fail("inputs_meta['attrs']['{}'] has no '{}'", name, key);
  return it->second;
}

std::optional<std::string> text_or_none(const Value& v) {
  if (v.is_text()) return v.as_text();
  return std::nullopt;
}

}  // namespace

// The leaf becomes part of a local path, so names that would not stay a single folder below it are
// refused. "/data/dump/run1" gives "run1"; "/data/dump/run1/" has an empty leaf and gives none.
std::optional<std::string> dump_folder_name(std::string_view board_path) {
  const size_t slash = board_path.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? board_path : board_path.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(leaf);
}

// Makes the folder when it is missing, which needs an existing parent, since create_directory adds
// one level only. Otherwise it clears the contents and keeps the folder itself.
void empty_dump_folder(const std::string& runtime) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(runtime, ec);
  if (fs::is_symlink(st)) fail(logged, "The dump folder '{}' is a link; it is not emptied through it", runtime);
  if (!fs::exists(st)) {
    if (!fs::create_directory(runtime, ec) || ec)
      fail(logged, "Can not create the dump folder '{}': {}", runtime, ec ? ec.message() : "not created");
    return;
  }
  if (!fs::is_directory(st)) fail(logged, "The dump folder '{}' exists and is not a folder", runtime);
  std::vector<fs::path> doomed;
  // Entries whose name starts with a dot are kept. The paths are collected before anything is
  // removed, as changing a folder during iteration leaves it unspecified what the iterator still
  // sees.
  for (fs::directory_iterator it(runtime, ec), end; !ec && it != end; it.increment(ec))
    if (!it->path().filename().string().starts_with(".")) doomed.push_back(it->path());
  if (ec) fail(logged, "Can not list the dump folder '{}': {}", runtime, ec.message());
  // remove_all takes a link away without following it.
  for (const fs::path& p : doomed)
    if (fs::remove_all(p, ec); ec)
      fail(logged, "Can not remove '{}' from the dump folder: {}", p.string(), ec.message());
}

// Fetches the board's folder into a new folder under `runtime` and then renames it to "npy", so
// that name appears only after a successful pull. `runtime` must exist and hold no "npy" yet,
// which empty_dump_folder provides. Returns the local path of "npy".
std::string pull_dump_folder(const AdbPath& adb, const DeviceId& device, const std::string& board_path,
                             const std::string& runtime) {
  const std::optional<std::string> leaf = dump_folder_name(board_path);
  if (!leaf)
    fail(logged, "The board reports the dump path '{}', which names no folder; the dump is not pulled", board_path);
  const std::string npy = path_join(runtime, "npy");
  std::error_code ec;
  if (fs::exists(fs::symlink_status(npy, ec)))
    fail(logged, "The dump folder '{}' exists already; the pulled dump is not put in its place", npy);
  // A fresh folder of our own receives the pull, so nothing the board names lands elsewhere.
  std::optional<TempDir> pull;
  try {
    pull.emplace("pull-", runtime);
  } catch (const ValueError&) {
    fail(logged, "Can not create a folder for the pull in '{}'", runtime);
  }
  const std::string& fresh = pull->path();
  const ExecResult r = exec_adb_args(adb, device, {"pull", board_path, fresh}, AdbLimit::transfer);
  if (r.status != 0)
    fail(logged, "adb pull of the dump '{}' failed, ret code: {}. {}", board_path, r.status, trimmed(r.text));
  // adb places a pulled folder inside an existing target under its own last name, so
  // "/data/dump/run1" is looked for as <fresh>/run1.
  const std::string pulled = path_join(fresh, *leaf);
  if (!fs::is_directory(fs::symlink_status(pulled, ec)))
    fail(logged, "adb pull of the dump '{}' left no folder '{}', ret code: {}. {}", board_path, pulled, r.status,
         trimmed(r.text));
  fs::rename(pulled, npy, ec);
  if (ec) fail(logged, "Can not rename the pulled dump '{}' to '{}': {}", pulled, npy, ec.message());
  return npy;
}

// Failures only warn: by now the dump is on the host, and a folder left on the board does not
// spoil the analysis.
void remove_board_dump(const AdbPath& adb, const DeviceId& device, const std::string& board_path) {
  // The path goes between single quotes in a shell command, so one that holds a quote would end
  // the quoting early. A relative path would depend on the shell's working folder. Both are left
  // alone.
  if (!dump_folder_name(board_path) || !board_path.starts_with('/') || board_path.find('\'') != std::string::npos) {
    VEXALog::w(fmt::format("The dump folder '{}' stays on the board: its path is not one to remove", board_path));
    return;
  }
  const ExecResult r = exec_adb_shell_command(adb, device, fmt::format("rm -rf '{}'", board_path));
  if (r.status != 0)
    VEXALog::w(fmt::format("The dump folder '{}' could not be removed from the board, ret code: {}. {}", board_path,
                           r.status, trimmed(r.text)));
}

// `user_parts` leads from the device's tensor file name to the user's; a tensor without an entry
// keeps the device's name.
void save_dump_texts(const std::string& runtime, const std::string& npy,
                     const std::unordered_map<std::string, std::string>& user_parts) {
  // In dump order, so that tensors whose dumps share a tensor part (a/b and a_b) take the
  // stems the analysis gives them ("a_b", "a_b_1"), as their files do.
  const std::vector<std::string> files = in_dump_order(list_dump_npys(npy));
  if (files.empty()) fail(logged, "Can not get runtime dump data!");
  // One object serves the whole loop, because it has to know the stems already given out to keep
  // later ones apart.
  TensorFileNames stems;
  ProgressBar bar("I Save Tensors to txt", static_cast<int64_t>(files.size()), 100);
  for (const std::string& f : files) {
    const Array a = load_npy(path_join(npy, f)).astype(DType::float32);
    const std::optional<std::string> tensor = dump_tensor_name(f);
    std::string txt;
    if (tensor) {
      const auto user = user_parts.find(*tensor);
      txt = stems.take(limit_file_stem(user == user_parts.end() ? *tensor : user->second)) + ".txt";
    } else {
      // A file whose name yields no tensor keeps its own name with each ".npy" replaced, so
      // "a.npy.npy" becomes "a.txt.txt".
      txt = f;
      for (size_t at = txt.find(".npy"); at != std::string::npos; at = txt.find(".npy", at + 4))
        txt.replace(at, 4, ".txt");
    }
    nativeops2::savetxt(path_join(runtime, txt), a);
    bar.update();
  }
}

// Asks the runtime for the path's length and then for a path of that length. The refusals here are
// logged and answered with none, so that _runtime_dump can first put the earlier runtime back and
// fail afterwards.
std::optional<std::string> VEXABase::_get_dump_path_on_devices() {
  TraceScope scope;
  if (!vexa_model) {
    VEXALog::e("VEXA model is None", false);
    return std::nullopt;
  }
  if (!vexa_runtime) {
    VEXALog::e("The board runtime of the dump is not open", false);
    return std::nullopt;
  }
  const int64_t n = vexa_runtime->get_dump_path_len();
  if (n == 0) {
    VEXALog::e("Get dump path success, but detail is empty!", false);
    _print_traceback("");
    return std::nullopt;
  }
  std::string path = vexa_runtime->get_dump_path(n);
  if (static_cast<int64_t>(path.size()) != n) {
    VEXALog::e(fmt::format("Catch exception when getting dump path, len of dump_path {} vs {}", path.size(), n), false);
    return std::nullopt;
  }
  return path;
}

// Inputs are checked and converted before a folder is made or the runtime is touched, so a bad
// input leaves both as they were. The dump run follows, then the earlier runtime is restored, and
// the files are fetched through adb last.
void VEXABase::_runtime_dump(const List& inputs, const std::string& output_dir, const std::string& target,
                             const std::optional<std::string>& devices_id, std::optional<int64_t> dynamic_idx) {
  TraceScope scope;
  if (!ir) fail(logged, "Please load & build model first!");

  // 1. Inputs as a board inference takes them (no mean or std applied here).
  const auto attrs = inputs_meta.find("attrs");
  if (attrs == inputs_meta.end() || !attrs->second.is_map()) fail("inputs_meta has no 'attrs' for the dump's inputs");
  const SetShapes sets = dynamic_idx ? engine_sets(*this) : SetShapes{};
  List prepared, layouts;
  // The prepared list follows the graph's input order, while "idx" picks from the caller's list: a
  // first graph input with idx 1 takes inputs[1].
  for (const std::string& name : ir->inputs) {
    const auto r = attrs->second.as_map().find(name);
    if (r == attrs->second.as_map().end() || !r->second.is_map())
      fail("inputs_meta['attrs'] has no record of '{}'", name);
    const Map& rec = r->second.as_map();
    const Value& idx_v = field(rec, name, "idx");
    if (!idx_v.is_int()) fail("inputs_meta['attrs']['{}']['idx'] is {}, not an index", name, repr(idx_v));
    const int64_t idx = idx_v.as_int();
    if (idx < 0 || idx >= static_cast<int64_t>(inputs.size()))
      fail(logged, "The inputs hold {} items, but the model input '{}' is number {}", inputs.size(), name, idx);
    std::optional<Shape> shape;
    if (dynamic_idx) {
      const auto s = sets.find(name);
      if (s == sets.end() || *dynamic_idx < 0 || *dynamic_idx >= static_cast<int64_t>(s->second.size()))
        fail("The dynamic shape set {} has no shape of input '{}'", *dynamic_idx, name);
      shape = s->second[*dynamic_idx];
    } else {
      // Without a set index the record's own shape is used; one that is not wholly known comes
      // back as none and is refused below.
      shape = whole_extents(field(rec, name, "shape"));
    }
    if (!shape) fail("The shape of input '{}' is not known", name);
    const Value& layout = field(rec, name, "layout");
    const Value& rgb2bgr = field(rec, name, "rgb2bgr");
    if (!layout.is_text()) fail("inputs_meta['attrs']['{}']['layout'] is {}, not a layout", name, repr(layout));
    prepared.emplace_back(
        get_input_img(inputs[idx], "nchw", *shape, layout.as_text(), rgb2bgr.truthy(), ir->expand_batch_size));
    layouts.push_back(layout);
  }

  // 2. The output folder, with its missing parents (as the analysis without a target makes
  // them).
  std::error_code ec;
  // Has to stand before create_directories, or there would be no missing folders left to record.
  MadeFolders made(output_dir);
  if (!fs::is_directory(output_dir, ec)) {
    fs::create_directories(output_dir, ec);
    if (ec) fail(logged, "Can not create the output folder '{}': {}", output_dir, ec.message());
  }

  // 3. The runtime open now and its settings, to be re-opened as it was after the dump.
  const bool had_runtime = vexa_runtime != nullptr;
  // Taken by value, so restore reads the earlier settings whatever the dump's own
  // init_runtime_impl does to the member.
  const Map before = init_runtime_par;
  const std::optional<std::string> before_simulator = use_simulator;
  const auto par = [&](const char* key) -> const Value& {
    // Static because the lambda returns a reference, which must stay valid for a missing key too.
    static const Value none;
    const auto it = before.find(key);
    return it == before.end() ? none : it->second;
  };
  // The dump runs with the core mask and fallback device of the open runtime; without one it takes
  // 0 and "cpu".
  const int64_t core_mask = had_runtime && par("core_mask").is_int() ? par("core_mask").as_int() : 0;
  const std::optional<std::string> fallback =
      had_runtime ? text_or_none(par("fallback_prior_device")) : std::optional<std::string>("cpu");
  const DeviceId device = devices_id && !devices_id->empty() ? devices_id : std::nullopt;

  // 7-8. The dump runtime released and the runtime of before opened again with its own
  // settings (without one, the simulator choice of before), on every path out of the dump run.
  const auto restore = [&] {
    // The dump's runtime is closed before the earlier one is opened again.
    _release_vexa_runtime();
    if (had_runtime) {
      const auto flag = [&](const char* key) { return par(key).is_bool() && par(key).as_bool(); };
      init_runtime_impl(text_or_none(par("target")), text_or_none(par("device_id")), flag("perf_debug"),
                        flag("eval_mem"), flag("async_mode"), par("core_mask").is_int() ? par("core_mask").as_int() : 0,
                        text_or_none(par("fallback_prior_device")), false, "int8");
    } else {
      use_simulator = before_simulator;
    }
  };
  // Covers the exceptions thrown during the dump run. Its destructor catches what restore throws,
  // since an exception leaving it during unwinding would end the program.
  struct RestoreOnError {
    const decltype(restore)& run;
    bool armed = true;
    ~RestoreOnError() {
      if (!armed) return;
      try {
        run();
      } catch (const std::exception& e) {
        VEXALog::w(fmt::format("The runtime of before the dump could not be opened again: {}", e.what()));
      }
    }
  } guard{restore};

  // 4-6. The dump run and its location on the board.
  init_runtime_impl(target, devices_id, false, false, false, core_mask, fallback, true, "float");
  if (!inference_impl(Value(prepared), Value(layouts), Value(), false))
    fail(logged, "The board inference of the dump failed; no tensors were dumped");
  // Asked while the dump's runtime is still open, as restore releases it.
  const std::optional<std::string> board_path = _get_dump_path_on_devices();
  // Disarmed before the direct call, so a failing restore reports its error once and is not run a
  // second time by the guard.
  guard.armed = false;
  restore();

  // 9-14. The pull, the folders and the text copies.
  const AdbPath adb = get_adb_path();
  if (!adb) fail(logged, "There is no adb program for this host!");
  const ExecResult root = exec_adb_args(adb, device, {"root"});
  // Only a warning, as the pull is tried with or without root.
  if (root.status != 0) VEXALog::w(fmt::format("adb root failed, ret code: {}. {}", root.status, trimmed(root.text)));
  const std::string runtime = path_join(output_dir, "runtime");
  // Emptied before the board path is judged, so an earlier dump is not left there to pass for this
  // one when the path is missing.
  empty_dump_folder(runtime);
  if (!board_path) fail(logged, "Can not get the dump path on the board; see the error above");
  const std::string npy = pull_dump_folder(adb, device, *board_path, runtime);
  // Runs only after the pull has succeeded, because pull_dump_folder throws otherwise and the
  // board's copy stays.
  remove_board_dump(adb, device, *board_path);
  std::unordered_map<std::string, std::string> user_parts;
  // The map is turned round, from device name to user name. If two device names give the same file
  // name, emplace keeps the first.
  for (const auto& [user, device] : limit_name_map(*ir)) user_parts.emplace(file_name(device), file_name(user));
  save_dump_texts(runtime, npy, user_parts);
  // The last step on purpose: an exception anywhere earlier leaves this false, and the new folders
  // that are still empty go again.
  made.kept = true;
}

}  // namespace vexa
