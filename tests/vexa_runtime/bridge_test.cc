// The runtime bridge: its tables and records, the flag word and split decision, the
// run time-out, construction against the fake adb and release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>

#include "../common/error_of.h"
#include "../common/runtime_host.h"
#include "vexa/host_utils/versions.h"
#include "vexa/vexa_runtime/internal.h"

namespace vexa {
namespace {

using test::Argv;
using test::LogRecorder;
using test::qz0400;
using test::RuntimeHost;
using test_common::error_of;
using ::testing::HasSubstr;

// The first list is built by iterating the table, so it fixes the order of the entries as well as
// their codes. A container sorted by name would yield "bool" first and fail the comparison even
// with every code right.
TEST(RuntimeTables, CodesLayoutsAndNames) {
  std::vector<std::string> types;
  for (const auto& [name, code] : vexa_input_data_type()) types.push_back(name + "=" + std::to_string(code));
  EXPECT_EQ(types, (std::vector<std::string>{"float32=0", "float16=1", "int8=2", "uint8=3", "int16=4", "uint16=5",
                                             "int32=6", "uint32=7", "int64=8", "bool=9", "int4=10"}));
  // A lookup can miss: float64 has no code, so a caller has to handle its absence before asking
  // for one. The format table likewise stops at 3, "undefined".
  EXPECT_FALSE(vexa_input_data_type().contains("float64"));
  EXPECT_EQ(vexa_input_data_format().at("nc1hwc2"), 2);
  EXPECT_EQ(vexa_input_data_format_str().at(3), "undefined");
  EXPECT_FALSE(vexa_input_data_format_str().contains(4));
  EXPECT_EQ(vexa_runtime_api_ret_code().size(), 15u);

  // Codes with a name give that name; the others come back as their decimal text, so an error
  // message still shows something. -14 sits right below the named -13, and -99 right above the
  // named -100, so the fallback is tried next to real entries.
  const std::vector<std::pair<int64_t, std::string>> names = {
      {-100, "VEXA_ERR_RUNTIME_ABORT"},
      {-7, "VEXA_ERR_CTX_INVALID"},
      {-13, "VEXA_ERR_TARGET_PLATFORM_UNMATCH"},
      {0, "VEXA_SUCC"},
      {-14, "-14"},
      {1, "1"},
      {-99, "-99"},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(ret_code_name(code), name) << code;

  // The value sets bits 28 and 29 together, and the next check demands that it contain every
  // need-quant bit. A mask test for those bits therefore also holds on a word carrying the whole
  // quantised dump flag.
  EXPECT_EQ(VEXA_FLAG_PRIV_DUMP_FEATURE_QUANT, 0x30000000u);
  EXPECT_EQ(VEXA_FLAG_PRIV_DUMP_FEATURE_QUANT & VEXA_FLAG_PRIV_DUMP_NEED_QUANT, VEXA_FLAG_PRIV_DUMP_NEED_QUANT);
  // This is the top bit of a 32-bit word, so flag words have to be kept unsigned: in an int32_t
  // the same bit would turn the value negative.
  EXPECT_EQ(VEXA_FLAG_PRIV_COLLECT_MEMPROFILE_MASK, 1u << 31);

  // Having a type code does not imply having a format character: int32 is code 6 in the table
  // above and still gives nullopt, the same answer as float64, which has no code at all.
  EXPECT_EQ(VEXARuntime::_get_type_format("float32"), 'f');
  EXPECT_EQ(VEXARuntime::_get_type_format("bool"), '?');
  EXPECT_EQ(VEXARuntime::_get_type_format("int32"), std::nullopt);
  EXPECT_EQ(VEXARuntime::_get_type_format("float64"), std::nullopt);
}

// These records cross a C interface by address, so both sides must agree on every byte. A field
// added, widened or moved on the host side alone would make the library read the wrong values
// without any compile error, and this test is where such a change shows.
TEST(RuntimeTables, RecordLayouts) {
  struct Row {
    const char* record;
    size_t size, got;
    std::vector<std::pair<size_t, size_t>> offsets;  // (expected, actual)
  };
  // The expected numbers assume 8-byte pointers. In VEXATensorAttr, dims runs from 8 to 72, which
  // is 64 bytes or 16 values of 4 bytes, and name fills the 256 bytes from 72 to 328. The fields
  // after it follow at steps of 4, the last at 372, which gives 376 in all.
  const std::vector<Row> rows = {
      {"VEXADevInitExtend", 8, sizeof(VEXADevInitExtend), {}},
      {"VEXARtInitExtend",
       136,
       sizeof(VEXARtInitExtend),
       {{8, offsetof(VEXARtInitExtend, modelreal_model_offset)},
        {24, offsetof(VEXARtInitExtend, model_split_size)},
        {28, offsetof(VEXARtInitExtend, reserved)}}},
      {"VEXAInput",
       32,
       sizeof(VEXAInput),
       {{8, offsetof(VEXAInput, buf)},
        {16, offsetof(VEXAInput, size)},
        {20, offsetof(VEXAInput, pass_through)},
        {24, offsetof(VEXAInput, type)},
        {28, offsetof(VEXAInput, fmt)}}},
      {"VEXARunExtend",
       24,
       sizeof(VEXARunExtend),
       {{8, offsetof(VEXARunExtend, non_block)},
        {12, offsetof(VEXARunExtend, timeout_ms)},
        {16, offsetof(VEXARunExtend, fence_fd)}}},
      {"VEXAOutputExtend", 8, sizeof(VEXAOutputExtend), {}},
      {"VEXAOutput",
       24,
       sizeof(VEXAOutput),
       {{1, offsetof(VEXAOutput, is_prealloc)},
        {4, offsetof(VEXAOutput, index)},
        {8, offsetof(VEXAOutput, buf)},
        {16, offsetof(VEXAOutput, size)}}},
      {"VEXAInputOutputNum", 8, sizeof(VEXAInputOutputNum), {{4, offsetof(VEXAInputOutputNum, n_output)}}},
      {"VEXAPerfDetail", 16, sizeof(VEXAPerfDetail), {{8, offsetof(VEXAPerfDetail, data_len)}}},
      {"VEXAPerfRun", 8, sizeof(VEXAPerfRun), {}},
      {"VEXADumpDetail", 16, sizeof(VEXADumpDetail), {{8, offsetof(VEXADumpDetail, path_len)}}},
      {"VEXATensorAttr",
       376,
       sizeof(VEXATensorAttr),
       {{4, offsetof(VEXATensorAttr, n_dims)},
        {8, offsetof(VEXATensorAttr, dims)},
        {72, offsetof(VEXATensorAttr, name)},
        {328, offsetof(VEXATensorAttr, n_elems)},
        {332, offsetof(VEXATensorAttr, size)},
        {336, offsetof(VEXATensorAttr, fmt)},
        {340, offsetof(VEXATensorAttr, type)},
        {344, offsetof(VEXATensorAttr, qnt_type)},
        {348, offsetof(VEXATensorAttr, fl)},
        {352, offsetof(VEXATensorAttr, zp)},
        {356, offsetof(VEXATensorAttr, scale)},
        {360, offsetof(VEXATensorAttr, w_stride)},
        {364, offsetof(VEXATensorAttr, stride_with_stride)},
        {368, offsetof(VEXATensorAttr, pass_through)},
        {372, offsetof(VEXATensorAttr, h_stride)}}},
  };
  // The size alone would not notice two fields of equal width changing places, so the offsets are
  // compared too. Records with an empty offset list are checked by size alone.
  for (const Row& r : rows) {
    EXPECT_EQ(r.got, r.size) << r.record;
    for (const auto& [want, got] : r.offsets) EXPECT_EQ(got, want) << r.record;
  }
}

TEST(RuntimeTransfer, SplitDecision) {
  // Both constants are uint64_t, so the products in the table are formed in 64 bits. 2 * GiB + 1
  // is 2147483649, which a 32-bit int could not hold.
  constexpr uint64_t MiB = 1048576, GiB = 1024 * MiB;
  // The size in want has two meanings: the length of one piece when need_split is true, and the
  // whole model's length when it is false.
  struct Case {
    const char* chip;
    uint64_t size;
    bool debug_full;
    TransferSize want;
  };
  // The QY rows sit on the edge: exactly 8 MiB goes whole, one byte more goes in 1 MiB pieces, and
  // debug_full keeps even 2 GiB whole. The limit also depends on the chip: 1.5 GiB stays whole on
  // QZ0400 but is cut into 128 MiB pieces on QZ0300 and QZ0230. The lower-case name with a suffix
  // must match as well.
  const std::vector<Case> cases = {
      {"QY0120", 8 * MiB, false, {false, 8 * MiB}},
      {"QY0120", 8 * MiB + 1, false, {true, MiB}},
      {"qy0110b", 9 * MiB, false, {true, MiB}},
      {"QY0110", 2 * GiB, true, {false, 2 * GiB}},
      {"QZ0400", 3 * GiB / 2, false, {false, 3 * GiB / 2}},
      {"QZ0400", 2 * GiB + 1, false, {true, 256 * MiB}},
      {"QZ0300", 3 * GiB / 2, false, {true, 128 * MiB}},
      {"QZ0230", 3 * GiB / 2, false, {true, 128 * MiB}},
      {"QZ0100", GiB, false, {false, GiB}},
  };
  for (const Case& c : cases) {
    const TransferSize got = VEXARuntime::get_transfer_size_info(c.chip, c.size, c.debug_full);
    EXPECT_EQ(got.need_split, c.want.need_split) << c.chip << " " << c.size;
    EXPECT_EQ(got.size, c.want.size) << c.chip << " " << c.size;
  }
}

TEST(RuntimeTransfer, FlagWord) {
  // Declared before the runtime because construction already runs adb commands, which the fake has
  // to answer; it is also destroyed after the runtime.
  RuntimeHost host;
  VEXARuntime rt(qz0400());
  // load_in_npu has a column of its own because it is an argument of init_flags, whereas the other
  // switches are members that set changes on the runtime.
  struct Case {
    const char* name;
    std::function<void(VEXARuntime&)> set;
    bool load_in_npu;
    uint32_t want;
  };
  const uint32_t M = VEXA_FLAG_PRIOR_MEDIUM;
  // Two rows show dependencies between switches: eval_memory also turns on the performance bit,
  // and dump_type has no effect until dump is set. The medium priority bit is in every expected
  // word.
  const std::vector<Case> cases = {
      {"defaults", [](VEXARuntime&) {}, false, M},
      {"perf_debug", [](VEXARuntime& r) { r.perf_debug = true; }, false, M | VEXA_FLAG_COLLECT_PERF_MASK},
      {"eval_memory", [](VEXARuntime& r) { r.eval_memory = true; }, false,
       M | VEXA_FLAG_COLLECT_PERF_MASK | VEXA_FLAG_PRIV_COLLECT_MEMPROFILE_MASK},
      {"async", [](VEXARuntime& r) { r.async_mode = true; }, false, M | VEXA_FLAG_ASYNC_MASK},
      {"load in npu", [](VEXARuntime&) {}, true, M | VEXA_FLAG_LOAD_MODEL_IN_NPU},
      {"dump float",
       [](VEXARuntime& r) {
         r.dump = true;
         r.dump_type = "float";
       },
       false, M | VEXA_FLAG_PRIV_DUMP_FEATURE},
      {"dump int8", [](VEXARuntime& r) { r.dump = true; }, false, M | VEXA_FLAG_PRIV_DUMP_FEATURE_QUANT},
      {"dump_type without dump", [](VEXARuntime& r) { r.dump_type = "float"; }, false, M},
      {"gpu fallback", [](VEXARuntime& r) { r.fallback_prior_dev = "gpu"; }, false,
       M | VEXA_FLAG_EXECUTE_FALLBACK_PRIOR_DEVICE_GPU},
      {"cpu fallback", [](VEXARuntime& r) { r.fallback_prior_dev = "cpu"; }, false, M},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One runtime serves all rows, so each switch goes back to its default first. Without this the
    // perf bit set by the second row would still be in the word the async row compares.
    rt.perf_debug = rt.eval_memory = rt.async_mode = rt.dump = false;
    rt.dump_type = "int8";
    rt.fallback_prior_dev = "cpu";
    c.set(rt);
    // 1000 bytes is far below the split limits, so the split bit cannot appear here and each row
    // shows the effect of its own switch.
    EXPECT_EQ(rt.init_flags(1000, c.load_in_npu), c.want);
  }
  // init_flags works from the members as they stand at the call, so changing target_soc on a live
  // runtime is enough to reach the 8 MiB limit. 8388609 is that limit plus one byte.
  rt.target_soc = "QY0120";
  rt.perf_debug = false;
  rt.fallback_prior_dev = "cpu";
  EXPECT_EQ(rt.init_flags(8388609, false), M | VEXA_FLAG_PRIV_TRANSFER_SPLIT_MODEL);
  rt.debug_full_runtime = true;
  EXPECT_EQ(rt.init_flags(8388609, false), M);
}

// The number is major * 1000000 + minor * 1000 + patch, so 2.0.1 gives 2000001. Parts are not
// capped at 999: 1.1000.0 carries over and gives 2000000, equal to 2.0.0. An absent version counts
// as 0, below the others listed.
TEST(RuntimeVersions, ServerVersionNumbers) {
  EXPECT_EQ(VEXARuntime::_version_to_num("2.0.0"), 2000000);
  EXPECT_EQ(VEXARuntime::_version_to_num("2.0.1"), 2000001);
  EXPECT_EQ(VEXARuntime::_version_to_num("1.6.0"), 1006000);
  EXPECT_EQ(VEXARuntime::_version_to_num("1.1000.0"), 2000000);
  EXPECT_EQ(VEXARuntime::_version_to_num(std::nullopt), 0);
  // The match needs "vexa_server:" with its colon and three numeric parts. A suffix such as b0 is
  // dropped, and an occurrence with two parts is passed over in favour of a later complete one.
  EXPECT_EQ(VEXARuntime::_extract_version("0.9.8 (vexa_server: 2.0.0b0, x)"), "2.0.0");
  EXPECT_EQ(VEXARuntime::_extract_version("vexa_server 2.1.0"), std::nullopt);
  EXPECT_EQ(VEXARuntime::_extract_version("vexa_server: 1.2 vexa_server: 3.4.5"), "3.4.5");
  // A long run of digits from the board ends no matcher's recursion.
  const std::string run(30000, '7');
  EXPECT_EQ(VEXARuntime::_extract_version("vexa_server: " + run), std::nullopt);
  EXPECT_EQ(VEXARuntime::_extract_version("vexa_server: " + run + ".1.2"), run + ".1.2");
}

TEST(RuntimeVersions, DriverVersionOfThePrecompiledModelGate) {
  struct Case {
    std::string text, version;
    bool passes;
  };
  // One exact build text of 0.91 is read as 0.9.1 and fails the gate, while any other 0.91 keeps
  // its text and passes, its second part 91 being above 9. The rows 0.9.6 and 0.9.7 lie on either
  // side of the minimum.
  const std::vector<Case> cases = {
      {"1.6.0 (abc)\nrt", "1.6.0", true},   {"0.91 (237fb1a build: 2018-12-29 16:46:59)", "0.9.1", false},
      {"0.91 (other build)", "0.91", true}, {"0.9.7", "0.9.7", true},
      {"0.9.6 x", "0.9.6", false},
  };
  for (const Case& c : cases) {
    const std::string v = VEXARuntime::_driver_version(c.text);
    EXPECT_EQ(v, c.version) << c.text;
    EXPECT_EQ(version_compare(v, PRECOMPILE_MIN_DRV_VER) >= 0, c.passes) << c.text;
  }
}

TEST(RuntimeVersions, LibraryTextsAreOneCharacterPerByte) {
  using runtime_detail::bytes_text;
  // The arguments after the buffer are its capacity and the length the library reported. The
  // length decides, not the first zero byte: 8 returns all eight characters, zeros included, and
  // zero or a negative length returns an empty text.
  const char buf[8] = {'a', 'b', 'c', '\0', 0, 0, 0, 0};
  EXPECT_EQ(bytes_text(buf, 8, 8, "e", "t"), std::string("abc\0\0\0\0\0", 8));
  EXPECT_EQ(bytes_text(buf, 8, 0, "e", "t"), "");
  EXPECT_EQ(bytes_text(buf, 8, -3, "e", "t"), "");
  EXPECT_THAT(error_of<VEXARuntimeError>([&] { bytes_text(buf, 8, 9, "vexa_x", "text"); }),
              HasSubstr("vexa_x reported 9 bytes of text, more than its 8-byte buffer holds"));
  // These two bytes are a well-formed UTF-8 character, yet they are refused: a text with one
  // character per byte has no room for a character made of two.
  const char bad[2] = {'\xc3', '\xa9'};
  EXPECT_THROW(bytes_text(bad, 2, 2, "e", "t"), TextDecodeError);
}

// The upper limit comes from the run record, which carries the time-out as 32-bit milliseconds:
// 2147483 s is 2147483000 ms and fits below 2147483647, while 2147484 s would not.
TEST(RuntimeConstruction, RunTimeoutValues) {
  struct Case {
    // Unset and empty are different cases: without the variable the default of 180 applies, while
    // an empty value is refused like any other text that is no number.
    std::optional<std::string> env;
    std::optional<int64_t> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {std::nullopt, 180},
      {"30", 30},
      {" +7 \n", 7},
      {"2147483", 2147483},
      {"1", 1},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"2147484", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    if (c.env)
      ::setenv("VEXA_RUN_TIMEOUT_SEC", c.env->c_str(), 1);
    else
      ::unsetenv("VEXA_RUN_TIMEOUT_SEC");
    if (c.want) {
      EXPECT_EQ(VEXARuntime::read_run_timeout(), *c.want);
    } else {
      EXPECT_THAT(error_of([] { VEXARuntime::read_run_timeout(); }),
                  HasSubstr("VEXA_RUN_TIMEOUT_SEC must be a whole number of seconds from 1 to 2147483"));
    }
  }
  ::unsetenv("VEXA_RUN_TIMEOUT_SEC");

  RuntimeHost host;
  ::setenv("VEXA_RUN_TIMEOUT_SEC", "0", 1);
  // The constructor reads the variable as well, so a bad value stops the runtime from being made
  // instead of surfacing at the first run.
  EXPECT_THAT(error_of([] { VEXARuntime rt(qz0400()); }), HasSubstr("VEXA_RUN_TIMEOUT_SEC"));
  ::setenv("VEXA_RUN_TIMEOUT_SEC", "300", 1);
  VEXARuntime rt(qz0400());
  ::setenv("VEXA_RUN_TIMEOUT_SEC", "30", 1);
  EXPECT_EQ(rt.timeout_sec, 300);  // read once, at construction
}

// The refused name is a supported one with a letter added, so the check has to compare whole
// names; a prefix match would let it through.
TEST(RuntimeConstruction, TargetRefusedBeforeAnyLoad) {
  RuntimeHost host("");  // no runtime library in the package
  {
    LogRecorder log;
    VEXARuntimeOptions o = qz0400();
    o.target = "qz0400s";
    EXPECT_EQ(error_of([&] { VEXARuntime rt(o); }), "Unsupport target: qz0400s");
    EXPECT_THAT(log.lines(), ::testing::Contains("I target set by user is: qz0400s"));
  }
  // Still no adb command after the refusal, and the same check below holds after the failed
  // library load, so both steps come before the board is touched.
  EXPECT_TRUE(host.adb_calls().empty());
  // A supported target goes on to the library, which this package lacks.
  EXPECT_THAT(error_of<VEXARuntimeError>([] { VEXARuntime rt(qz0400()); }), HasSubstr("libvexa_api.so"));
  EXPECT_TRUE(host.adb_calls().empty());
}

// The entry points are resolved while the runtime is being constructed, so one missing symbol is
// reported by name there, not at the first call that needs it.
TEST(RuntimeConstruction, LibraryWithoutOneEntryPoint) {
  RuntimeHost host(STUB_LIBRARY);
  EXPECT_THAT(error_of<VEXARuntimeError>([] { VEXARuntime rt(qz0400()); }), HasSubstr("vexa_get_sdk_version"));
  EXPECT_TRUE(host.adb_calls().empty());
}

TEST(RuntimeConstruction, SwitchesBoardFactsAndLink) {
  RuntimeHost host;
  // The target is matched without regard to case and stored in upper case, whichever way the user
  // wrote it.
  for (const char* target : {"QZ0400", "Qz0400", "qz0400"}) {
    VEXARuntimeOptions o = qz0400();
    o.target = target;
    VEXARuntime rt(o);
    EXPECT_EQ(rt.target_soc, "QZ0400");
  }
  // The three runtimes above ran adb commands too; clearing them makes the count of five below
  // belong to this construction alone.
  host.clear_calls();
  VEXARuntime rt(qz0400("vexa-virtual-board"));
  EXPECT_FALSE(rt.get_perf_debug());
  EXPECT_FALSE(rt.get_eval_memory());
  EXPECT_FALSE(rt.need_dump());
  EXPECT_FALSE(rt.async_mode);
  EXPECT_EQ(rt.core_mask, 0);
  EXPECT_EQ(rt.fallback_prior_dev, "cpu");
  EXPECT_EQ(rt.dump_type, "int8");
  EXPECT_FALSE(rt.get_graph_is_built());
  EXPECT_EQ(rt.timeout_sec, 180);
  EXPECT_EQ(rt.os_platform, "Linux_x64");
  EXPECT_EQ(rt.adb_path, host.adb());
  EXPECT_EQ(rt.board_info.target_platform, "qz0400");
  EXPECT_EQ(rt.board_info.aarch, "aarch64");
  // The driver version stays empty after construction because asking for it needs a context, which
  // build_graph creates.
  EXPECT_FALSE(rt.drv_ser_ver);
  const std::vector<Argv> calls = host.adb_calls();
  ASSERT_EQ(calls.size(), 5u);
  // An existing forward is removed before the new one is set up, and with a device id given each
  // command starts with -s and that id. That puts the word "forward" at index 2.
  EXPECT_EQ(calls[3], (Argv{"-s", "vexa-virtual-board", "forward", "--remove", "localabstract:link_relay"}));
  EXPECT_EQ(calls[4].at(2), "forward");
  EXPECT_TRUE(host.board_calls().empty());  // nothing reaches the library before build_graph
}

TEST(RuntimeRelease, ForwardThenContextThenLibrary) {
  RuntimeHost host;
  VEXARuntime rt(qz0400());
  // The message tells the two states apart: here the library is loaded but no context exists,
  // while after release the same kind of query reports that the library itself is not loaded.
  EXPECT_THAT(error_of<VEXARuntimeError>([&] { rt.get_in_out_num(); }), HasSubstr("no context"));
  host.clear_calls();
  rt.release();
  // Without a context no vexa_destroy is called.
  EXPECT_EQ(host.calls().size(), 1u);
  EXPECT_EQ(host.adb_calls().at(0), (Argv{"forward", "--remove", "localabstract:link_relay"}));
  EXPECT_FALSE(rt.get_graph_is_built());
  EXPECT_THAT(error_of<VEXARuntimeError>([&] { rt.get_output_num(); }), HasSubstr("not loaded"));
  rt.release();  // a second release unloads nothing again
}

TEST(RuntimeBuild, ModelsOf4GiBRefusedBeforeTheLibrary) {
  RuntimeHost host;
  VEXARuntime rt(qz0400());
  static const uint8_t byte = 0;
  // Refused on its size alone: the bytes are never read.
  const std::span<const uint8_t> huge(&byte, uint64_t{1} << 32);
  EXPECT_THAT(error_of<VEXARuntimeError>([&] { rt.build_graph(huge); }), HasSubstr("below 4 GiB"));
  EXPECT_TRUE(host.board_calls().empty());
  // This model does reach the library, so it has to come after the check that no board call was
  // made.
  EXPECT_THAT(error_of<VEXARuntimeError>([&] { rt.build_graph(std::string_view("not a model")); }),
              HasSubstr("VEXA init failed. error code: VEXA_ERR_MODEL_INVALID"));
  EXPECT_FALSE(rt.get_graph_is_built());
}

}  // namespace
}  // namespace vexa
