// The Caffe input: the fix-up passes as before/after tables over prototxt written here, the
// layer-list helpers, loading with weights present, absent, corrupt or empty, and the ONNX
// save and load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "../common/caffe_fixture.h"
#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "support/files.h"
#include "vexa/caffe/caffe_io.h"

namespace vexa {
namespace {

using test::error_of;
using test::layers_of;
using test::LogRecorder;
using test::net_of;

// `layer { name type bottom... top... }` with extra fields.
std::string L(const std::string& name, const std::string& type, const std::vector<std::string>& bottoms,
              const std::vector<std::string>& tops, const std::string& extra = "") {
  // Values go between single quotes without escaping, so a quote inside a name would end the
  // string early. L("r", "ReLU", {"x"}, {"y"}) yields layer { name: 'r' type: 'ReLU' bottom: 'x'
  // top: 'y' } and a newline, so results can be joined with + into one network.
  std::string s = "layer { name: '" + name + "' type: '" + type + "'";
  for (const auto& b : bottoms) s += " bottom: '" + b + "'";
  for (const auto& t : tops) s += " top: '" + t + "'";
  return s + " " + extra + " }\n";
}

// The debug lines a call logged, without their level letter.
std::vector<std::string> debug_lines(const LogRecorder& r) {
  std::vector<std::string> out;
  // rfind from position 0 is a starts-with test. Cutting two characters drops the letter and one
  // space, so the five spaces that indent the pass messages survive and have to appear in the
  // expected strings.
  for (const std::string& l : r.lines())
    if (l.rfind("D ", 0) == 0) out.push_back(l.substr(2));
  return out;
}

// One row of the fix-up table. The pass edits the parsed network in place, and both the printed
// layers and the debug output must then agree. A null log is a claim too: the pass must stay
// silent.
struct PassCase {
  const char* name;
  std::function<void(caffe::NetParameter&)> pass;
  std::string before;
  std::string after;  // layers_of after the pass
  const char* log;    // the one debug line, or nullptr
};

// Each wrapper gives a pass the one signature that PassCase stores. The lambdas capture nothing,
// so rows can share them without carrying state from one to the next.
const std::function<void(caffe::NetParameter&)> priorbox = [](caffe::NetParameter& n) { _remove_invalid_priorbox(n); };
const std::function<void(caffe::NetParameter&)> indicator = [](caffe::NetParameter& n) {
  _remove_invalid_indicator(n);
};
const std::function<void(caffe::NetParameter&)> upsample = [](caffe::NetParameter& n) { _upsample2maxunpool(n); };
const std::function<void(caffe::NetParameter&)> bn = [](caffe::NetParameter& n) { _adjust_type_BN(n); };
const std::function<void(caffe::NetParameter&)> lrn = [](caffe::NetParameter& n) { _lrn2uxlrn(n); };
const std::function<void(caffe::NetParameter&)> split = [](caffe::NetParameter& n) { _remove_invalid_split(n); };

// Phase rules handed to L as its extra text. A batch norm marked TRAIN alone is deleted, while
// TEST, no rule at all, or TEST followed by TRAIN leaves it in place.
const std::string kTrain = "include { phase: TRAIN }";
const std::string kTest = "include { phase: TEST }";

// Removing a layer can leave a tensor without a producer. With two prior boxes, A, B and the
// Concat reading pa and pb go, yet D still reads c: the deletion reaches direct readers and stops
// there. A reader counts if it comes later in the list and reads the prior box's first top, hence
// the rows in which a reader of p1, or one placed before P, stays.
TEST(CaffeFixups, BeforeAndAfter) {
  // The split rows show how little that pass remembers. S1 turns x into a and b, and r's a becomes
  // x; once S2 is met, its d and c take over, so u goes on reading b. Within one layer the first
  // match is the one rewritten: bottoms a,a become x,a. The doubled indicator follows the same
  // first-match rule, where c,x,c becomes x,c.
  const PassCase cases[] = {
      // prior boxes
      {"no prior box", priorbox, L("a", "ReLU", {"x"}, {"y"}), "a:ReLU(x>y)", nullptr},
      {"two prior boxes and their common reader", priorbox,
       L("A", "PriorBox", {"x"}, {"pa"}) + L("B", "PriorBox", {"x"}, {"pb"}) + L("C", "Concat", {"pa", "pb"}, {"c"}) +
           L("D", "ReLU", {"c"}, {"d"}),
       "D:ReLU(c>d)", "     remove invalid OP Priorbox Split!"},
      {"a reader before the prior box stays", priorbox, L("r", "ReLU", {"p"}, {"q"}) + L("P", "PriorBox", {"x"}, {"p"}),
       "r:ReLU(p>q)", "     remove invalid OP Priorbox Split!"},
      {"a reader of the second top stays", priorbox,
       L("P", "PriorBox", {"x"}, {"p0", "p1"}) + L("r", "ReLU", {"p1"}, {"q"}), "r:ReLU(p1>q)",
       "     remove invalid OP Priorbox Split!"},
      {"an SSD head's prior boxes, with the parameters of its deploy file", priorbox,
       L("P", "PriorBox", {"f", "data"}, {"p"},
         "prior_box_param { min_size: 30 max_size: 60 aspect_ratio: 2 flip: true clip: false variance: 0.1 "
         "variance: 0.1 variance: 0.2 variance: 0.2 step: 8 offset: 0.5 }") +
           L("C", "Concat", {"p"}, {"c"}, "concat_param { axis: 2 }") +
           L("D", "DetectionOutput", {"loc", "conf", "c"}, {"det"},
             "detection_output_param { num_classes: 21 share_location: true background_label_id: 0 nms_param { "
             "nms_threshold: 0.45 top_k: 400 } save_output_param { output_directory: 'results' output_name_prefix: "
             "'comp4_det_test_' output_format: 'VOC' label_map_file: 'labelmap_voc.prototxt' name_size_file: "
             "'test_name_size.txt' num_test_image: 4952 resize_param { prob: 1 resize_mode: WARP height: 300 width: "
             "300 interp_mode: LINEAR } } code_type: CENTER_SIZE keep_top_k: 200 confidence_threshold: 0.01 }"),
       "D:DetectionOutput(loc,conf,c>det)", "     remove invalid OP Priorbox Split!"},
      // continuation indicators
      {"an indicator leaves the recurrent layer its data", indicator,
       L("I", "ContinuationIndicator", {}, {"cont"}) + L("lstm", "LSTM", {"data", "cont"}, {"h"}), "lstm:LSTM(data>h)",
       "     remove invalid OP ContinuationIndicator Split!"},
      {"a doubled indicator top loses its first entry", indicator,
       L("I", "ContinuationIndicator", {}, {"c"}) + L("r", "Eltwise", {"c", "x", "c"}, {"y"}), "r:Eltwise(x,c>y)",
       "     remove invalid OP ContinuationIndicator Split!"},
      // upsample
      {"two-input upsamples unpool", upsample,
       L("u1", "Upsample", {"x", "m"}, {"y"}) + L("u2", "Upsample", {"y", "m"}, {"z"}),
       "u1:MaxUnpool(x,m>y) | u2:MaxUnpool(y,m>z)", "     Adjust OP upsample!"},
      {"one- and three-input upsamples stay", upsample,
       L("u1", "Upsample", {"x"}, {"y"}) + L("u3", "Upsample", {"x", "m", "n"}, {"z"}),
       "u1:Upsample(x>y) | u3:Upsample(x,m,n>z)", nullptr},
      // batch norm
      {"BN before Scale becomes BatchNorm", bn, L("b", "BN", {"x"}, {"x"}) + L("s", "Scale", {"x"}, {"x"}),
       "b:BatchNorm(x>x) | s:Scale(x>x)", nullptr},
      {"BN last or before another type stays", bn,
       L("b1", "BN", {"x"}, {"y"}) + L("r", "ReLU", {"y"}, {"y"}) + L("s", "Scale", {"y"}, {"y"}) +
           L("b2", "BN", {"y"}, {"z"}),
       "b1:BN(x>y) | r:ReLU(y>y) | s:Scale(y>y) | b2:BN(y>z)", nullptr},
      {"training-phase BatchNorm goes", bn,
       L("t", "BatchNorm", {"x"}, {"y"}, kTrain) + L("k", "BatchNorm", {"x"}, {"y"}, kTest) +
           L("n", "BatchNorm", {"x"}, {"y"}) +
           L("f", "BatchNorm", {"x"}, {"y"}, "include { phase: TEST } include { phase: TRAIN }"),
       "k:BatchNorm(x>y) | n:BatchNorm(x>y) | f:BatchNorm(x>y)", "     Adjust OP BN!"},
      {"a BN retyped and deleted in one call", bn, L("b", "BN", {"x"}, {"x"}, kTrain) + L("s", "Scale", {"x"}, {"x"}),
       "s:Scale(x>x)", "     Adjust OP BN!"},
      // LRN
      {"within-channel LRN becomes uxLRN", lrn,
       L("w", "LRN", {"x"}, {"y"}, "lrn_param { norm_region: WITHIN_CHANNEL local_size: 3 }") +
           L("a", "LRN", {"y"}, {"z"}, "lrn_param { norm_region: ACROSS_CHANNELS }") + L("d", "LRN", {"z"}, {"u"}),
       "w:uxLRN(x>y) | a:LRN(y>z) | d:LRN(z>u)", "     Adjust OP LRN!"},
      // split (not run by the driver)
      {"no split", split, L("a", "ReLU", {"x"}, {"y"}), "a:ReLU(x>y)", nullptr},
      {"a read split goes, its readers take its input", split,
       L("S", "Split", {"x"}, {"a", "b"}) + L("r", "ReLU", {"a"}, {"c"}) + L("t", "TanH", {"b"}, {"d"}),
       "r:ReLU(x>c) | t:TanH(x>d)", "     remove invalid OP Split!"},
      {"an unread split stays", split, L("S", "Split", {"x"}, {"a", "b"}) + L("r", "ReLU", {"x"}, {"c"}),
       "S:Split(x>a,b) | r:ReLU(x>c)", nullptr},
      {"a top is rewired at its first use only", split,
       L("S", "Split", {"x"}, {"a"}) + L("e", "Eltwise", {"a", "a"}, {"c"}), "e:Eltwise(x,a>c)",
       "     remove invalid OP Split!"},
      {"only the split removed last is tracked", split,
       L("S1", "Split", {"x"}, {"a", "b"}) + L("r", "ReLU", {"a"}, {"c"}) + L("S2", "Split", {"c"}, {"d"}) +
           L("t", "TanH", {"d"}, {"e"}) + L("u", "TanH", {"b"}, {"f"}),
       "r:ReLU(x>c) | t:TanH(c>e) | u:TanH(b>f)", "     remove invalid OP Split!"},
      {"a split read only before it goes, its reader unchanged", split,
       L("r", "ReLU", {"a"}, {"c"}) + L("S", "Split", {"x"}, {"a"}), "r:ReLU(a>c)", "     remove invalid OP Split!"},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    caffe::NetParameter net = net_of(c.before);
    // A new recorder per row, made after the parse, keeps lines from earlier rows and from the
    // parse out of the comparison.
    const LogRecorder log;
    c.pass(net);
    EXPECT_EQ(layers_of(net), c.after);
    const std::vector<std::string> lines = debug_lines(log);
    // The whole vector is compared, so two deleted prior boxes must still give a single line. In
    // the other branch lines.front() would be undefined on an empty vector, but gtest evaluates
    // the streamed text only when the check fails, and then a line exists.
    if (c.log)
      EXPECT_EQ(lines, std::vector<std::string>{c.log});
    else
      EXPECT_TRUE(lines.empty()) << lines.front();
  }
}

TEST(CaffeFixups, MalformedLayersAreClearErrors) {
  // Readers of a prior box are found through its top, and readers of a split are given its bottom,
  // so a layer lacking that entry cannot be processed. The result has to be an error naming the
  // layer, not an access past the end of an empty list.
  caffe::NetParameter pbox = net_of(L("P", "PriorBox", {"x"}, {}) + L("r", "ReLU", {"x"}, {"y"}));
  EXPECT_EQ(error_of([&] { _remove_invalid_priorbox(pbox); }), "PriorBox layer 'P' has no top");
  EXPECT_EQ(layers_of(pbox), "P:PriorBox(x>) | r:ReLU(x>y)");  // nothing deleted
  caffe::NetParameter sp = net_of(L("S", "Split", {}, {"a"}) + L("r", "ReLU", {"a"}, {"y"}));
  EXPECT_EQ(error_of([&] { _remove_invalid_split(sp); }), "Split layer 'S' has no bottom");
}

TEST(CaffeFixups, LegacyAndDoubledLists) {
  // Legacy layers: the passes walk `layers`; their enumerated type never equals a name.
  caffe::NetParameter legacy = net_of(
      "layers { name: 'c' type: CONVOLUTION bottom: 'x' top: 'y' }"
      "layers { name: 's' type: SPLIT bottom: 'y' top: 'a' }"
      "layers { name: 'r' type: RELU bottom: 'a' top: 'b' }");
  // The helper returns a variant of two list pointers. It holds the legacy list when that alone is
  // filled or when the network is empty, as checked further down.
  ASSERT_TRUE(std::holds_alternative<CaffeV1Layers*>(_get_layers(legacy)));
  _remove_invalid_split(legacy);
  _adjust_type_BN(legacy);
  // Legacy types print as their enum numbers: 4 for CONVOLUTION, 22 for SPLIT, 18 for RELU. In the
  // newer list this split, which r reads, would have been removed.
  EXPECT_EQ(layers_of(legacy), "c:4(x>y) | s:22(y>a) | r:18(a>b)");
  const TempDir dir;
  EXPECT_EQ(_remove_invalid_top(legacy, dir.path()), dir.path() + "/tmp.prototxt");  // no input shapes: 1 != 0
  // Both lists filled: only `layer` is seen and edited.
  caffe::NetParameter both = net_of(L("P", "PriorBox", {"x"}, {"p"}) + L("r", "ReLU", {"p"}, {"q"}) +
                                    "layers { name: 'old' type: RELU bottom: 'p' top: 'z' }");
  // P and its reader r both go, which empties the newer list. The entry named old reads p as well
  // and survives, so readers are not searched for across the two lists.
  _remove_invalid_priorbox(both);
  EXPECT_EQ(both.layer_size(), 0);
  EXPECT_EQ(both.layers_size(), 1);
  // No layer at all: the empty legacy list.
  caffe::NetParameter none;
  EXPECT_TRUE(std::holds_alternative<CaffeV1Layers*>(_get_layers(none)));
  // Removal by position: each position once, in range; the others keep their order.
  caffe::NetParameter net = net_of(L("a", "ReLU", {"x"}, {"x"}) + L("b", "ReLU", {"x"}, {"x"}) +
                                   L("c", "ReLU", {"x"}, {"x"}) + L("d", "ReLU", {"x"}, {"x"}));
  // The reference points into net, so removals made through it show when net is printed. std::get
  // throws if the variant holds the other list.
  auto& layers = *std::get<CaffeLayers*>(_get_layers(net));
  EXPECT_EQ(error_of([&] { _remove_layers({1, 1}, layers); }), "The layer at position 1 is listed twice for removal");
  EXPECT_EQ(error_of([&] { _remove_layers({4}, layers); }), "No layer at position 4 to remove (the list holds 4)");
  // Both refused calls must leave the four layers alone, so positions are validated before
  // anything is deleted. The valid range here is 0 to 3.
  EXPECT_EQ(layers.size(), 4);
  // Positions refer to the list as it stands at the call and need not be sorted: 2 and 0 take out
  // c and a. If they shifted while layers were being deleted, the wrong one could go.
  _remove_layers({2, 0}, layers);
  EXPECT_EQ(layers_of(net), "b:ReLU(x>x) | d:ReLU(x>x)");
}

// The pass acts when the first layer's count of tops differs from its count of input shapes. It
// then writes the network to a file, whether or not a top was dropped; with equal counts it leaves
// the network alone and returns no path.
TEST(CaffeFixups, UnusedTopsOfTheFirstLayer) {
  // Two tops against one shape, 2 != 1, so the pass has work to do whenever this layer comes
  // first.
  const std::string input2 =
      "layer { name: 'in' type: 'Input' top: 'data' top: 'label' input_param { shape { dim: 1 } } }\n";
  struct Case {
    const char* name;
    std::string text;
    // Whether a path comes back. This is separate from logged, which is true for the rows where a
    // top is dropped.
    bool written;
    std::string after;
    bool logged;
  };
  // Tops d,u,u against one shape give 3 != 1, and both copies of u go because nothing reads them.
  // With bottom t and tops d,t, the search for readers includes the first layer itself, so t stays
  // and d goes. One shape without a top is a mismatch too, 0 != 1, and still gets its file.
  const Case cases[] = {
      {"an unread top goes", input2 + L("r", "ReLU", {"data"}, {"y"}), true, "in:Input(>data) | r:ReLU(data>y)", true},
      {"read tops stay, the file is still written", input2 + L("r", "Eltwise", {"data", "label"}, {"y"}), true,
       "in:Input(>data,label) | r:Eltwise(data,label>y)", false},
      {"as many tops as shapes: nothing",
       L("in", "Input", {}, {"d"}, "input_param { shape { dim: 1 } }") + L("r", "ReLU", {"d"}, {"y"}), false,
       "in:Input(>d) | r:ReLU(d>y)", false},
      {"a first layer without input shapes", L("c", "Convolution", {"x"}, {"y"}) + L("r", "ReLU", {"y"}, {"z"}), true,
       "c:Convolution(x>y) | r:ReLU(y>z)", false},
      {"one shape, no top", L("in", "Input", {}, {}, "input_param { shape { dim: 1 } }"), true, "in:Input(>)", false},
      {"a doubled unread top goes twice",
       L("in", "Input", {}, {"d", "u", "u"}, "input_param { shape { dim: 1 } }") + L("r", "ReLU", {"d"}, {"y"}), true,
       "in:Input(>d) | r:ReLU(d>y)", true},
      {"a top read back by the first layer stays",
       L("in", "Input", {"t"}, {"d", "t"}, "input_param { shape { dim: 1 } }"), true, "in:Input(t>t)", true},
      // The network declares its input itself: the first layer computes, and its unread top is
      // the network's output.
      {"the output of a first layer after the network's own input stays",
       "input: 'x' input_dim: 1 input_dim: 3 input_dim: 4 input_dim: 4\n" + L("relu", "ReLU", {"x"}, {"r"}), true,
       "relu:ReLU(x>r)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    caffe::NetParameter net = net_of(c.text);
    const LogRecorder log;
    // The folder already ends in a slash, so the expected path below holds two in a row, which the
    // file system reads as one.
    const std::optional<std::string> path = _remove_invalid_top(net, dir.path() + "/");
    EXPECT_EQ(layers_of(net), c.after);
    EXPECT_EQ(debug_lines(log).size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(debug_lines(log)[0], "     remove invalid top in first layer!");
    }
    ASSERT_EQ(path.has_value(), c.written);
    // Rows without a file end here; past this point the optional is known to hold a path, because
    // the ASSERT above ends the test on a mismatch.
    if (!c.written) continue;
    EXPECT_EQ(*path, dir.path() + "//tmp.prototxt");  // joined as plain text
    // Parsing the file again and comparing binary forms also covers fields that layers_of does not
    // print, such as the input shapes.
    caffe::NetParameter back = net_of(read_file(*path));
    EXPECT_EQ(back.SerializeAsString(), net.SerializeAsString());
  }
  caffe::NetParameter empty;
  EXPECT_EQ(error_of([&] { _remove_invalid_top(empty, "/tmp"); }), "The Caffe network has no layers");
  // The folder may be null as long as no file is due. Here 2 tops against 1 shape make one due,
  // and the null folder becomes an error.
  caffe::NetParameter due = net_of(input2);
  EXPECT_EQ(error_of([&] { _remove_invalid_top(due, std::nullopt); }),
            "No temporary folder to write 'tmp.prototxt' into");
}

TEST(CaffeFixups, DriverRunsEveryPassInOrder) {
  const TempDir dir;
  // Each pass finds something to change: im_info has no reader, pb is a prior box, bn stands
  // before a Scale, up has two bottoms and lrn works within channels. The Split is read by r, so
  // it would go if the driver ran that pass too.
  caffe::NetParameter net =
      net_of("layer { name: 'in' type: 'Input' top: 'data' top: 'im_info' input_param { shape { dim: 1 dim: 3 } } }\n" +
             L("pb", "PriorBox", {"data"}, {"p"}) + L("bn", "BN", {"data"}, {"b"}) + L("sc", "Scale", {"b"}, {"b"}) +
             L("up", "Upsample", {"b", "m"}, {"u"}) +
             L("lrn", "LRN", {"u"}, {"l"}, "lrn_param { norm_region: WITHIN_CHANNEL }") +
             L("sp", "Split", {"l"}, {"s"}) + L("r", "ReLU", {"s"}, {"y"}));
  const LogRecorder log;
  const std::optional<std::string> path = _prototxt_optimize(net, dir.path());
  EXPECT_EQ(layers_of(net),
            "in:Input(>data) | bn:BatchNorm(data>b) | sc:Scale(b>b) | up:MaxUnpool(b,m>u) | lrn:uxLRN(u>l) | "
            "sp:Split(l>s) | r:ReLU(s>y)");
  // One header and four reports. Retyping bn leaves no line of its own, since the batch-norm
  // message belongs to the deletion of training-phase layers.
  EXPECT_EQ(debug_lines(log),
            (std::vector<std::string>{"Caffe Prototxt Optimize", "     remove invalid top in first layer!",
                                      "     remove invalid OP Priorbox Split!", "     Adjust OP upsample!",
                                      "     Adjust OP LRN!"}));
  // The file shows the description after the top removal only.
  ASSERT_TRUE(path);
  // Anyone who reads tmp.prototxt gets a different network from the one in memory: the prior box
  // is still there and bn, up and lrn carry their old types.
  caffe::NetParameter written = net_of(read_file(*path));
  EXPECT_EQ(layers_of(written),
            "in:Input(>data) | pb:PriorBox(data>p) | bn:BN(data>b) | sc:Scale(b>b) | up:Upsample(b,m>u) | "
            "lrn:LRN(u>l) | sp:Split(l>s) | r:ReLU(s>y)");
}

// ---- loading -----------------------------------------------------------------------------

const std::string kNet = "name: 'n' layer { name: 'in' type: 'Input' top: 'x' input_param { shape { dim: 1 } } }\n" +
                         L("r", "ReLU", {"x"}, {"y"});

// Absent and refused weights are kept apart. No path, an empty path or a path to nothing gives a
// result without a model and without an error, while a directory or bytes that do not parse raise
// one.
TEST(CaffeLoad, WeightsPresentAbsentCorruptOrEmpty) {
  const TempDir dir;
  const std::string proto = dir.file("net.prototxt");
  write_file_atomic(proto, kNet);
  caffe::NetParameter weights;
  weights.add_layer()->set_name("r");
  write_file_atomic(dir.file("good.caffemodel"), weights.SerializeAsString());
  // Thirteen bytes: four of 0xff, eight of text and the literal's closing zero, which the explicit
  // length takes in. The error below counts 13 for this reason.
  write_file_atomic(dir.file("bad.caffemodel"), std::string("\xff\xff\xff\xff garbage", 13));
  write_file_atomic(dir.file("empty.caffemodel"), "");
  // A layer whose blob of 100 floats ends the file: its data field starts 403 bytes before
  // the end (a tag byte, two bytes of length, 400 bytes).
  caffe::NetParameter blobs;
  caffe::LayerParameter& conv = *blobs.add_layer();
  conv.set_name("conv");
  conv.add_blobs();
  // 100 floats of 4 bytes are packed into one field of 400 bytes. As a varint 400 needs two bytes,
  // 0x90 0x03, since 16 + 3 * 128 = 400.
  for (int k = 0; k < 100; ++k) conv.mutable_blobs(0)->add_data(0.5f);
  const std::string whole = blobs.SerializeAsString();
  const std::string cut = dir.file("cut.caffemodel");
  struct Case {
    const char* name;
    std::optional<std::string> weights;
    int layers;              // -1: absent
    std::string refusal;     // the error, when refused
    std::string bytes = {};  // written to `cut` first
  };
  // The message holds the start of the damaged field and the file's length. For cuts in the float
  // data both are derived from whole.size(), so no absolute offset is written down.
  const auto damaged = [&](size_t at, size_t size) {
    return fmt::format("The blobs file '{}' is damaged at byte {} of its {}: it does not parse as a Caffe model!", cut,
                       at, size);
  };
  // The packed-float row rewrites the two length bytes: 0x8f 0x03 is 15 + 3 * 128 = 399. The field
  // then ends where the bytes end, but 399 is no multiple of 4, so the last float is short. With
  // ten bytes left the name is whole while its layer is not, and the reported position is byte 0,
  // where the layer starts.
  const Case cases[] = {
      {"present", dir.file("good.caffemodel"), 1, ""},
      {"no path", std::nullopt, -1, ""},
      {"empty path", std::string(), -1, ""},
      {"missing file", dir.file("none.caffemodel"), -1, ""},
      {"an empty file: an empty record", dir.file("empty.caffemodel"), 0, ""},
      {"a folder", dir.path(), -1, "The blobs file '" + dir.path() + "' is a directory, not a file!"},
      {"corrupt bytes", dir.file("bad.caffemodel"), -1,
       "The blobs file '" + dir.file("bad.caffemodel") +
           "' is damaged at byte 0 of its 13: it does not parse as a Caffe model!"},
      {"the last byte cut", cut, -1, damaged(whole.size() - 403, whole.size() - 1), whole.substr(0, whole.size() - 1)},
      {"one byte left", cut, -1, damaged(0, 1), whole.substr(0, 1)},
      {"ten bytes left: the layer's name whole", cut, -1, damaged(0, 10), whole.substr(0, 10)},
      {"a packed float cut", cut, -1, damaged(whole.size() - 403, whole.size() - 1),
       whole.substr(0, whole.size() - 402) + std::string(1, '\x8f') + std::string(1, '\x03') +
           whole.substr(whole.size() - 400, 399)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that share the path cut write their own bytes first, which keeps them independent of
    // their order in the table.
    if (!c.bytes.empty()) write_file_atomic(cut, c.bytes);
    const LogRecorder log(LogRecorder::kWarnings);
    if (!c.refusal.empty()) {
      EXPECT_EQ(error_of([&] { loadcaffemodel(proto, c.weights, dir.path()); }), c.refusal);
      continue;
    }
    CaffeModel m = loadcaffemodel(proto, c.weights, dir.path());
    // Zero layers and no model are different results: the empty file parses as a message with no
    // fields and gives 0, whereas -1 stands for an empty optional.
    EXPECT_EQ(m.model.has_value(), c.layers >= 0);
    if (m.model) {
      EXPECT_EQ(m.model->layer_size(), c.layers);
    }
    EXPECT_EQ(layers_of(m.net), "in:Input(>x) | r:ReLU(x>y)");
    EXPECT_FALSE(m.prototxt_path);  // one top, one shape
    // Absent weights must not be reported either: the row with a path to nothing passes through
    // here as well.
    EXPECT_TRUE(log.lines().empty());
  }
  // Half the file: refused at some field inside it.
  write_file_atomic(cut, whole.substr(0, whole.size() / 2));
  const std::string half = error_of([&] { loadcaffemodel(proto, cut, dir.path()); });
  EXPECT_TRUE(
      std::regex_search(half, std::regex("is damaged at byte [0-9]+ of its " + std::to_string(whole.size() / 2))))
      << half;
}

TEST(CaffeLoad, PrototxtErrorsComeFirst) {
  const TempDir dir;
  EXPECT_EQ(error_of([&] {
              loadcaffemodel(dir.file("none.prototxt"), std::nullopt);
            }).find(dir.file("none.prototxt")) != std::string::npos,
            true);
  write_file_atomic(dir.file("bad.prototxt"), "layer { name: 'a' typo: 'ReLU' }");
  EXPECT_EQ(error_of([&] { loadcaffemodel(dir.file("bad.prototxt"), std::nullopt); }),
            "Cannot parse the prototxt '" + dir.file("bad.prototxt") +
                "': 1:23 : Message type \"caffe.LayerParameter\" has no field named \"typo\".");
  // A syntax error ends the load before the weights are opened: opening this pipe would
  // wait for a writer.
  write_file_atomic(dir.file("syntax.prototxt"), "layer { name: 'a' ");
  const std::string fifo = dir.file("weights.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // std::launch::async forces a separate thread. Under the default policy the call could be
  // deferred, and wait_for would then report that at once instead of giving the load its time.
  auto load = std::async(std::launch::async,
                         [&] { return error_of([&] { loadcaffemodel(dir.file("syntax.prototxt"), fifo); }); });
  if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // A reader stuck in opening the pipe is let through once a writer appears, and the immediate
    // close gives it end of file. Without this the get below, which waits for the thread, would
    // not return.
    const int fd = ::open(fifo.c_str(), O_WRONLY);  // release the reader
    ::close(fd);
    ADD_FAILURE() << "the weights were opened before the prototxt failed";
  }
  EXPECT_NE(load.get().find("Cannot parse the prototxt"), std::string::npos);
}

TEST(CaffeLoad, MergeModeKeepsTheLastValue) {
  const caffe::NetParameter net = net_of(
      "layer { name: 'first' name: 'second' type: 'ReLU' relu_param { negative_slope: 0.5 negative_slope: 0.25 } }");
  // TextFormat's plain Parse rejects a singular field given twice, whereas merging overwrites it.
  // The text above therefore parses, with second and 0.25 winning.
  EXPECT_EQ(net.layer(0).name(), "second");
  EXPECT_EQ(net.layer(0).relu_param().negative_slope(), 0.25f);
  // Unset fields read the schema's defaults.
  EXPECT_EQ(net.layer(0).pooling_param().stride(), 1u);
  // softmax_param was not set in the text. A protobuf getter then returns the message's default
  // instance, so no presence check is needed before reading.
  EXPECT_EQ(net.layer(0).softmax_param().axis(), 1);
  EXPECT_FLOAT_EQ(net.layer(0).batch_norm_param().moving_average_fraction(), 0.999f);
  EXPECT_EQ(net.layer(0).eltwise_param().operation(), caffe::EltwiseParameter::SUM);
}

// ---- ONNX save and load ------------------------------------------------------------------

TEST(CaffeOnnxFiles, SaveChecksUnlessCustomAndLoadsBack) {
  const TempDir dir;
  const onnx::ModelProto good =
      test::ModelBuilder(17).input("x", {1, 2}).node("Relu", {"x"}, {"y"}, "r").output("y", {1, 2}).build();
  // With two arguments the save runs the checker, which a standard Relu passes. Comparing
  // serialized bytes then shows that neither saving nor loading altered the model.
  saveonnxmodel(good, dir.file("good.onnx"));
  EXPECT_EQ(loadonnxmodel(dir.file("good.onnx")).SerializeAsString(), good.SerializeAsString());
  const onnx::ModelProto custom =
      test::ModelBuilder(17).input("x", {1, 2}).node("uxGelu", {"x"}, {"y"}, "g").output("y", {1, 2}).build();
  EXPECT_NE(error_of([&] { saveonnxmodel(custom, dir.file("custom.onnx")); }).find("fails the checker"),
            std::string::npos);
  // A refused save must leave nothing on disk, or a later load could pick up a model that failed
  // the check.
  EXPECT_FALSE(std::filesystem::exists(dir.file("custom.onnx")));
  // The third argument turns the check off, so the model refused a moment ago is now written.
  saveonnxmodel(custom, dir.file("custom.onnx"), true);
  EXPECT_TRUE(std::filesystem::exists(dir.file("custom.onnx")));
  // Tensors kept as external data beside the file come back in.
  onnx::ModelProto ext = test::ModelBuilder(17)
                             .input("x", {1, 2})
                             .init("w", Array::from_vector(std::vector<float>{1.5f, -2.0f}, {1, 2}), false)
                             .node("Mul", {"x", "w"}, {"y"}, "m")
                             .output("y", {1, 2})
                             .build();
  onnx::TensorProto& w = *ext.mutable_graph()->mutable_initializer(0);
  // The bytes go to the file before clear_raw_data drops them from the tensor; in the other order
  // w.bin would be empty.
  write_file_atomic(dir.file("w.bin"), w.raw_data());
  w.clear_raw_data();
  w.set_data_location(onnx::TensorProto::EXTERNAL);
  // ONNX describes external data by key and value pairs. The location is a path relative to the
  // model's folder, so w.bin has to lie beside ext.onnx.
  auto* e = w.add_external_data();
  e->set_key("location");
  e->set_value("w.bin");
  saveonnxmodel(ext, dir.file("ext.onnx"), true);
  const onnx::ModelProto back = loadonnxmodel(dir.file("ext.onnx"));
  // Two floats of 4 bytes make 8: the load has put the file's content back into raw_data.
  EXPECT_EQ(back.graph().initializer(0).raw_data().size(), 8u);
  // The pointer e still refers to the entry inside ext, so this changes the next save. Saving
  // accepts the new location; the load refuses it because the two dots climb out of the folder.
  e->set_value("../w.bin");
  saveonnxmodel(ext, dir.file("escape.onnx"), true);
  EXPECT_NE(error_of([&] { loadonnxmodel(dir.file("escape.onnx")); }).find("leaves the model's folder"),
            std::string::npos);
}

}  // namespace
}  // namespace vexa
