// The hybrid quantisation configuration file: the golden text and an exact read-back, the
// reading rules over edited copies, the tensors between tensor pairs, and the load's
// branches.
#include <cstring>

#include "../common/calib_cnns.h"
#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "../common/quant_record.h"
#include "support/files.h"
#include "vexa/quantizer/hybrid_file.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ori_min and ori_max start equal to min and max, so in a record that has not been edited the two
// pairs agree. Both are written to the file along with the other fields, and a file may leave them
// out when it is read back.
QuantRecord record(double lo, double hi, double scale, int64_t zp) {
  QuantRecord r =
      quant_record("t", {.min = Doubles{lo}, .max = Doubles{hi}, .scale = Doubles{scale}, .zero_point = Ints{zp}});
  r.insert_or_assign(std::string(qkey::ori_min), List{lo});
  r.insert_or_assign(std::string(qkey::ori_max), List{hi});
  return r;
}

// a -> Relu "r1" -> b -> Relu "r2" -> c -> Relu "r3" -> d
std::unique_ptr<IRGraph> chain3() {
  return ModelBuilder()
      .input("a", {1, 4})
      .node("Relu", {"a"}, {"b"}, "r1")
      .node("Relu", {"b"}, {"c"}, "r2")
      .node("Relu", {"c"}, {"d"}, "r3")
      .output("d", {1, 4})
      .ir();
}

QuantTab table_of(const IRGraph& ir) {
  QuantTab tab;
  // 2.0 / 255 is the step of an int8 range from -1 to 1: 255 steps span the width of 2. Saved, it
  // reads 0.00784313725490196, the text that the edited copies below search for, so another range
  // here would break those searches.
  for (const auto& [name, oper] : ir.operands) tab.insert_or_assign(name, record(-1.0, 1.0, 2.0 / 255, -1));
  return tab;
}

// An optional, because one test needs settings without an algorithm, which the load reports as
// None; the default is an algorithm that accepts range edits, unlike kl_divergence.
QuantParam normal_param(std::optional<QuantAlgorithm> alg = QuantAlgorithm::normal) {
  QuantParam p;
  p.dtype_w = p.dtype_a = QDtype::int8;
  p.qtype = QType::asym;
  p.qmethod = QuantMethod::layer;
  p.qalgorithm = alg;
  p.qnbins = 1024;
  p.inputs_meta = inputs_meta("", Map{{"a", input_record(0, {1, 4}, 0.0, 1.0)}});
  return p;
}

// The file's first lines: how names are written.
const std::string kHeader =
    "# Tensor names are quoted as YAML double-quoted texts (\\\\ for a backslash, \\\" for a quote); quote a name\n"
    "# you add the same way, for example \"conv1/out:0\": float16, so that a name such as #x or 1e3\n"
    "# is not read as a comment or a number.\n";

TEST(HybridFile, GoldenTextAndExactReadBack) {
  // Empty maps are written inline as {} after the header; the edited copies further down rely on
  // that text to swap in entries.
  EXPECT_EQ(hybrid_cfg_text(Map{{"custom_quantize_layers", Map()}, {"quantize_parameters", Map()}}),
            kHeader + "custom_quantize_layers: {}\nquantize_parameters: {}\n");

  // The values reach the writer's edge cases: 1.0 / 3 and 0.1 + 0.2 need all their digits to come
  // back equal, 5e-324 is the least positive double, -0.0 has a sign to lose, and the exponent
  // forms gain a .0 in the mantissa. The names 123 and true would read as a number and a boolean
  // if they were not quoted.
  Map params;
  params.insert_or_assign("conv_out", Map{{"qtype", "asym"},
                                          {"qmethod", "layer"},
                                          {"dtype", "int8"},
                                          {"min", List{-0.1}},
                                          {"max", List{3.0}},
                                          {"scale", List{1.0 / 3}},
                                          {"zero_point", List{int64_t{-128}}}});
  params.insert_or_assign("123", Map{{"qtype", "asym"},
                                     {"qmethod", "layer"},
                                     {"dtype", "int16"},
                                     {"min", List{-1e-05}},
                                     {"max", List{1e20}},
                                     {"scale", List{5e-324}},
                                     {"zero_point", List{int64_t{0}}},
                                     {"ori_min", List{-2.0}},
                                     {"ori_max", List()}});
  params.insert_or_assign("true", Map{{"qtype", "sym"},
                                      {"qmethod", "layer"},
                                      {"dtype", "int8"},
                                      {"min", List{-0.0}},
                                      {"max", List{0.1 + 0.2}},
                                      {"scale", List()},
                                      {"zero_point", List()}});
  // At 120 characters the name passes column 100, where trailing comments are lined up, so its
  // comment follows after one blank instead of padding.
  const std::string long_name(120, 'n');
  Map cfg{{"custom_quantize_layers", Map{{"conv_out", "float16"}, {long_name, "int16"}, {"-x", "int8"}}},
          {"quantize_parameters", params}};
  const std::string text = hybrid_cfg_text(cfg, {{"conv_out", "0.991"}, {long_name, "0.5"}});
  // The conv_out entry with its four blanks of indent is 23 characters long, so 77 blanks bring
  // the comment to the 100-character mark.
  const std::string pad(100 - std::string("    \"conv_out\": float16").size(), ' ');
  EXPECT_EQ(text, kHeader +
                      "custom_quantize_layers:\n"
                      "    \"conv_out\": float16" +
                      pad +
                      "# 0.991\n"
                      "    \"" +
                      long_name +
                      "\": int16 # 0.5\n"
                      "    \"-x\": int8\n"
                      "quantize_parameters:\n"
                      "    \"conv_out\":\n"
                      "        qtype: asym\n        qmethod: layer\n        dtype: int8\n"
                      "        min:\n        -   -0.1\n        max:\n        -   3.0\n"
                      "        scale:\n        -   0.3333333333333333\n        zero_point:\n        -   -128\n"
                      "    \"123\":\n"
                      "        qtype: asym\n        qmethod: layer\n        dtype: int16\n"
                      "        min:\n        -   -1.0e-05\n        max:\n        -   1.0e+20\n"
                      "        scale:\n        -   5.0e-324\n        zero_point:\n        -   0\n"
                      "        ori_min:\n        -   -2.0\n        ori_max: []\n"
                      "    \"true\":\n"
                      "        qtype: sym\n        qmethod: layer\n        dtype: int8\n"
                      "        min:\n        -   -0.0\n        max:\n        -   0.30000000000000004\n"
                      "        scale: []\n        zero_point: []\n");
  // The comments with the figures must vanish on reading, so the parsed map is compared with cfg
  // itself, which never held them.
  const Map back = parse_hybrid_cfg(text, "net.quantization.cfg");
  EXPECT_TRUE(Value(back) == Value(cfg));
  // Bit for bit, the sign of -0.0 included.
  const double neg_zero = back.at("quantize_parameters").as_map().at("true").as_map().at("min").as_list()[0].as_float();
  // -0.0 == 0.0 holds for doubles, so a comparison by value can pass with the sign lost.
  EXPECT_TRUE(std::signbit(neg_zero));
  // The map's own comment sits on its key's line, an empty map's too, and reads back as nothing.
  const std::string with_map = hybrid_cfg_text(cfg, {}, "5e-05").substr(kHeader.size());
  EXPECT_EQ(with_map.substr(0, with_map.find('\n')),
            "custom_quantize_layers:" + std::string(100 - 23, ' ') + "# 5e-05");
  EXPECT_TRUE(Value(parse_hybrid_cfg(with_map, "net.quantization.cfg")) == Value(cfg));
  // An empty map is written inline, and the padding counts its {}: 26 characters and 74 blanks,
  // against 23 and 77 for the form with entries.
  cfg.at("custom_quantize_layers") = Map();
  const std::string empty = hybrid_cfg_text(cfg, {}, "0.5").substr(kHeader.size());
  EXPECT_EQ(empty.substr(0, empty.find('\n')), "custom_quantize_layers: {}" + std::string(100 - 26, ' ') + "# 0.5");
}

TEST(HybridFile, NamesAreReadAsWritten) {
  // The keys of both maps are tensor names, quoted or not (the earlier files wrote names that
  // read as text without quotes); "\N" and "\_", PyYAML's escapes of U+0085 and U+00A0, are
  // those characters.
  const Map cfg = parse_hybrid_cfg(
      "custom_quantize_layers:\n    1e3: float16\n    true: int16\n    \"a\\Nb\": float16\n    ? \"c\\_d\"\n    : "
      "int8\n"
      "quantize_parameters:\n    0x10: {}\n",
      "x.cfg");
  std::vector<std::string> names;
  for (const auto& [k, v] : cfg.at("custom_quantize_layers").as_map()) names.push_back(k);
  EXPECT_THAT(names, ::testing::ElementsAre("1e3", "true", "a\u0085b", "c\u00a0d"));
  // Resolved as a YAML number, this key would become 16 and no longer name the tensor.
  EXPECT_TRUE(cfg.at("quantize_parameters").as_map().contains("0x10"));
  // A null key names no tensor.
  EXPECT_THAT(
      error_of([] { parse_hybrid_cfg("custom_quantize_layers:\n    ~: float16\nquantize_parameters: {}\n", "x.cfg"); }),
      HasSubstr("'x.cfg' is invalid at line 2: custom_quantize_layers has a key that is no tensor name (an empty or "
                "null key"));
}

// Keys over several lines read as YAML reads them (PyYAML writes a name that holds a line
// break as a folded single-quoted key), and binary keys as their bytes; a name that is no
// UTF-8 is written as one and reads back.
TEST(HybridFile, KeysOverLinesAndBinaryKeysReadAsYamlReadsThem) {
  struct Case {
    std::string key, name;
  };
  // Traced through YAML's line folding: a single break between words becomes a blank, a break
  // followed by empty lines gives one line break for each empty line, and blanks around a break
  // are dropped. So a, two breaks and b read as a, one line break, b. In double quotes a backslash
  // at the line end joins the lines, which gives ab, and it keeps the blank written before it.
  const Case cases[] = {
      {"? '\n\n        '", "\n"},
      {"? '\n\n\n        '", "\n\n"},
      {"? 'a\n\n        '", "a\n"},
      {"? 'a\n\n\n        '", "a\n\n"},
      {"? '\n\n        a'", "\na"},
      {"? 'a\n        b'", "a b"},
      {"? 'a  \n       \n        b'", "a\nb"},
      {"? '\xc3\xa9\n\n        \xc3\xbc'", "\xc3\xa9\n\xc3\xbc"},
      {"? \"\n\n        \"", "\n"},
      {"? \"a \\\n\n       b\"", "a \nb"},
      {"? \"\\\n\n       \"", "\n"},
      {"? \"a\\\n       b\"", "ab"},
      {"? \"x\\ty\n        z\\u00e9\\N\"", "x\ty z\xc3\xa9\xc2\x85"},
      {"? a\n        b", "a b"},
      {"? a\n\n        b", "a\nb"},
      {"? 'it''s'", "it's"},
      {"? !!binary \"WlH//g==\"", std::string("ZQ\xff\xfe")},
      {"? !!binary |\n        WlH//g==", std::string("ZQ\xff\xfe")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The same key goes into both maps, since each has tensor names as keys and must decode them
    // alike. The value starts on its own line, where an explicit ? key has its colon.
    const Map cfg = parse_hybrid_cfg("custom_quantize_layers:\n    " + c.key +
                                         "\n    : float16\nquantize_parameters:\n    " + c.key + "\n    : {}\n",
                                     "x.cfg");
    EXPECT_TRUE(cfg.at("custom_quantize_layers").as_map().contains(c.name));
    EXPECT_TRUE(cfg.at("quantize_parameters").as_map().contains(c.name));
  }

  // 0xff and 0xfe occur in no UTF-8 text, so the writer cannot put this name in plain quotes and
  // has to use base64.
  const std::string bytes("ZQ\xff\xfe");
  const Map cfg{{"custom_quantize_layers", Map{{bytes, "float16"}}},
                {"quantize_parameters", Map{{bytes, Map{{"qtype", "sym"}}}}}};
  const std::string text = hybrid_cfg_text(cfg);
  EXPECT_THAT(text, HasSubstr("\n    !!binary \"WlH//g==\": float16\n"));
  EXPECT_THAT(text, HasSubstr("# A name that is no UTF-8 text is written as !!binary"));
  EXPECT_TRUE(Value(parse_hybrid_cfg(text, "x.cfg")) == Value(cfg));
  // As PyYAML writes the file again: each binary key a block scalar on the lines below it.
  EXPECT_TRUE(Value(parse_hybrid_cfg("custom_quantize_layers:\n  ? !!binary |\n    WlH//g==\n  : float16\n"
                                     "quantize_parameters:\n  ? !!binary |\n    WlH/\n\n    /g==\n  : qtype: sym\n",
                                     "x.cfg")) == Value(cfg));
  // A file without such names carries no header line about !!binary.
  EXPECT_THAT(hybrid_cfg_text(Map{{"custom_quantize_layers", Map()}, {"quantize_parameters", Map{{"a", Map()}}}}),
              ::testing::Not(HasSubstr("!!binary")));
  EXPECT_THAT(error_of([] {
                parse_hybrid_cfg("custom_quantize_layers:\n    !!binary \"W!\": float16\nquantize_parameters: {}\n",
                                 "x.cfg");
              }),
              HasSubstr("custom_quantize_layers has the !!binary key 'W!', which is no base64 text"));
}

// The text of the file a quantiser of `ir` saves at `path`.
std::string saved_text(IRGraph& ir, const std::string& path) {
  // The edited copies start from a file that the quantiser itself wrote, so the edits match the
  // real layout. The table must be set before the save, because its records are what the file
  // lists.
  Quantizer q(&ir, normal_param());
  q.set_quant_tab(table_of(ir));
  q.save_hybrid_cfg(path);
  return read_file(path);
}

TEST(HybridFile, ReadingRulesOverEditedCopies) {
  auto ir = chain3();
  TempDir dir;
  const std::string path = dir.file("net.quantization.cfg");
  const std::string text = saved_text(*ir, path);
  // Replaces the first match only. An edit whose text does not name b therefore lands in the
  // record of a, the first in the file, and that is why those messages speak of 'a'.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Ends with the value line, so that cases can cut its last five characters, -1.0 and the line
  // break, and put another value there: size() - 5 followed by -3 asks for a min of -3.
  const std::string b_min =
      "    \"b\":\n        qtype: asym\n        qmethod: layer\n        dtype: int8\n        min:\n        -   -1.0\n";
  struct Case {
    std::string name, text, message;
    // Range edits are refused for kl_divergence, so this field lets that one row change the
    // algorithm while the rest use one that accepts them.
    std::optional<QuantAlgorithm> alg = QuantAlgorithm::normal;
  };
  const Case cases[] = {
      {"unknown tensor", edited("    \"b\":\n", "    zz:\n"), "The quantize_parameters['zz'] is invalid!"},
      {"min deleted", edited("        min:\n        -   -1.0\n        max:", "        max:"),
       "The quantize_parameters['a']['min'] is missing!"},
      {"max deleted", edited("        max:\n        -   1.0\n        scale:", "        scale:"),
       "The quantize_parameters['a']['max'] is missing!"},
      {"unknown field", edited("        qtype: asym\n", "        qtype: asym\n        foo: 1\n"),
       "The quantize_parameters['a']['foo'] is invalid!"},
      {"scale edited", edited("        -   0.00784313725490196\n", "        -   0.5\n"),
       "The quantize_parameters['a']['scale'] is not allowed to be modified!"},
      {"range edit under kl_divergence", edited(b_min, b_min.substr(0, b_min.size() - 5) + "-3\n"),
       "Not support modify quantize_parameters when config.quantized_algorithm = kl_divergence",
       QuantAlgorithm::kl_divergence},
      {"unknown tensor in custom_quantize_layers",
       edited("custom_quantize_layers: {}", "custom_quantize_layers: {zz: float16}"),
       "Invalid operands name 'zz' in custom_quantize_layers!"},
      {"graph input in custom_quantize_layers",
       edited("custom_quantize_layers: {}", "custom_quantize_layers: {a: float16}"),
       "Invalid operands name 'a' in custom_quantize_layers!"},
      {"bfloat16", edited("custom_quantize_layers: {}", "custom_quantize_layers: {b: bfloat16}"),
       "'bfloat16' not supported in custom_quantize_layers!"},
      {"not YAML", edited("quantize_parameters:", "quantize_parameters: [\n"), "is no valid YAML at line"},
      // The escapes JSON writes for a character past U+FFFF.
      {"surrogate pair", edited("custom_quantize_layers: {}", "custom_quantize_layers: {\"b\\ud83d\\ude00\": float16}"),
       "the escape \\ud83d is one half of a UTF-16 surrogate pair"},
      {"a record that is no map", edited("    \"b\":\n        qtype", "    b: 1\n    bb:\n        qtype"),
       "quantize_parameters['b'] must be a map"},
      {"min that is no list",
       edited(
           b_min,
           "    \"b\":\n        qtype: asym\n        qmethod: layer\n        dtype: int8\n        min: -1.0\n        "
           "x:\n        -   -1.0\n"),
       "quantize_parameters['b']['min'] must be a list"},
      {"a quoted number in a list", edited(b_min, b_min.substr(0, b_min.size() - 5) + "'-1.0'\n"),
       "quantize_parameters['b']['min'] must hold numbers, not '-1.0'"},
      {"top-level key missing", edited("custom_quantize_layers: {}\n", ""), "has no 'custom_quantize_layers'!"},
  };
  {
    // The line named is that of the value.
    const std::string t =
        edited(b_min + "        max:\n        -   1.0\n", "    b:\n        min: -1.0\n        max: [1.0]\n");
    // Lines count from 1, so the number is the count of line breaks ahead of the value plus one;
    // the expected line follows the layout of the saved file without a fixed number.
    const size_t line = std::count(t.begin(), t.begin() + t.find("min: -1.0"), '\n') + 1;
    try {
      parse_hybrid_cfg(t, "x.cfg");
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(),
                  HasSubstr(fmt::format("'x.cfg' is invalid at line {}: quantize_parameters['b']['min']", line)));
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new quantiser and table for each row: a refused load may already have changed records, as
    // LoadBranches shows, and such a change must not reach the next row.
    Quantizer q(ir.get(), normal_param(c.alg));
    q.set_quant_tab(table_of(*ir));
    write_file_atomic(path, c.text);
    try {
      q.load_hybrid_cfg(Value(path));
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }

  // Accepted: a flow-form list, min -3 stored as -3.0, ori fields absent, an unedited file.
  {
    Quantizer q(ir.get(), normal_param());
    q.set_quant_tab(table_of(*ir));
    write_file_atomic(
        path, edited(b_min + "        max:\n        -   1.0\n", "    b:\n        min: [-3]\n        max: [1.0]\n"));
    q.load_hybrid_cfg(Value(path));
    // The stored edit (the parameter computation may align the range itself afterwards).
    const Value& m = q.quant_tab().at("b").at("custom").as_map().at("min_to").as_list()[0];
    // The flow list [-3] holds an integer, and the edit is stored converted, so the type is
    // checked before the value. c was not edited and must have no custom entry, so the entry marks
    // just the edited record.
    EXPECT_TRUE(m.is_float());
    EXPECT_EQ(m.as_float(), -3.0);
    EXPECT_TRUE(q.quant_tab().at("b").contains("custom"));
    EXPECT_FALSE(q.quant_tab().at("c").contains("custom"));
  }
}

// Aliases: a cycle through one is refused naming the file and the key, and what they expand
// to is bounded by the file's size; aliases within the bound read as what they stand for.
TEST(HybridFile, AliasCyclesAndExpansionsAreRefused) {
  auto ir = chain3();
  TempDir dir;
  const std::string path = dir.file("net.quantization.cfg");
  std::string own = saved_text(*ir, path);
  const std::string a_min = "        min:\n        -   -1.0\n";
  ASSERT_NE(own.find(a_min), std::string::npos);
  // The alias stands inside the very list it names. The first min list in the file is that of a,
  // hence ['a']['min'][0] in the expected message.
  own.replace(own.find(a_min), a_min.size(), "        min: &m [*m]\n");
  // Ten levels of ten aliases, and one long list used ten thousand times.
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one below ten times, so l0 stands for 10 texts, l1 for 100 and l9 for
  // 10^10, from less than a kilobyte of source.
  for (int i = 1; i < 10; ++i) {
    laughs += fmt::format("l{}: &l{} [", i, i);
    for (int k = 0; k < 10; ++k) laughs += fmt::format("{}*l{}", k ? ", " : "", i - 1);
    laughs += "]\n";
  }
  laughs += "custom_quantize_layers: {}\nquantize_parameters: {}\n";
  // The flat counterpart: 100000 zeros take some 200 kB once, and 10000 records alias them, which
  // expands to 10^9 entries. Nesting is shallow here, so a limit on depth alone would let it
  // through.
  std::string long_list = "custom_quantize_layers: {}\nlong: &b [";
  for (int k = 0; k < 100000; ++k) long_list += k ? ",0" : "0";
  long_list += "]\nquantize_parameters:\n";
  for (int k = 0; k < 10000; ++k) long_list += fmt::format("    \"t{}\": {{min: *b}}\n", k);
  const std::string cycle = "is an alias of a collection that holds it (an alias cycle)";
  const std::string expands = "its aliases expand it to more than";
  const struct {
    std::string name, text, message;
  } cases[] = {
      {"list in itself", "custom_quantize_layers: &a [*a]\nquantize_parameters: {}\n",
       "line 1: hybrid config['custom_quantize_layers'][0] " + cycle},
      {"record map in itself", "custom_quantize_layers: {}\nquantize_parameters: &a {x: *a}\n",
       "line 2: quantize_parameters['x'] " + cycle},
      {"merge key", "custom_quantize_layers: {}\nquantize_parameters: {t: &a {<<: *a}}\n",
       "quantize_parameters['t']['<<'] " + cycle},
      {"two-node cycle", "custom_quantize_layers: {}\nquantize_parameters: {t: &a {k: &b [*a]}, u: *b}\n",
       "quantize_parameters['t']['k'][0] " + cycle},
      {"a saved file's min", own, "quantize_parameters['a']['min'][0] " + cycle},
      {"ten levels of ten aliases", laughs, expands},
      {"one long list used often", long_list, expands},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_atomic(path, c.text);
    Quantizer q(ir.get(), normal_param());
    q.set_quant_tab(table_of(*ir));
    const std::string e = error_of([&] { q.load_hybrid_cfg(Value(path)); });
    EXPECT_THAT(e, HasSubstr("The hybrid config '" + path + "' is invalid at line"));
    EXPECT_THAT(e, HasSubstr(c.message));
  }
  // One repeat of a small record stays within the bound, so y must read with the contents of x and
  // not be refused for using an alias.
  const Map cfg =
      parse_hybrid_cfg("custom_quantize_layers: {}\nquantize_parameters: {x: &r {min: [1.0]}, y: *r}\n", "x.cfg");
  EXPECT_EQ(cfg.at("quantize_parameters").as_map().at("y"), cfg.at("quantize_parameters").as_map().at("x"));
}

TEST(HybridFile, LoadBranches) {
  auto ir = chain3();
  // A map is used as is; "None" for settings without an algorithm, after the configuration
  // was applied; anything else is refused first.
  Quantizer q(ir.get(), normal_param(std::nullopt));
  q.set_quant_tab(table_of(*ir));
  TempDir dir;
  // save_hybrid_cfg also returns the configuration as a map, which gives valid input to edit
  // without going through the text.
  Map cfg = q.save_hybrid_cfg(dir.file("m.quantization.cfg"));
  cfg.at("custom_quantize_layers") = Map{{"c", "float16"}};
  try {
    q.load_hybrid_cfg(Value(cfg));
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Unsupport quantized_algorithm None"));
  }
  // The exception comes after the dtypes were set, so a load that throws here leaves c changed; a
  // caller that catches the error does not have its old table back.
  EXPECT_EQ(get_text(q.quant_tab().at("c"), qkey::dtype), "float16");
  for (const Value& bad : {Value(List{Value(1)}), Value(int64_t{3})}) {
    // q2 gets no table: a list or an integer must be refused for its type alone, before records
    // matter.
    Quantizer q2(ir.get(), normal_param());
    try {
      q2.load_hybrid_cfg(bad);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Meet unexpected error"));
    }
  }
}

// Returns the names in the map's iteration order, which the callers compare with ElementsAre: the
// order in which tensors are collected counts, not only the set.
std::vector<std::string> keys(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// a -> Split "s" -> (s0, s1); s0 -> Relu "l" -> l; s1 -> Neg "n" -> m; Add(l, m) "j" -> j;
// j -> Relu "o" -> o; Add(o, k) "side" -> e with k from Relu "ext"(a).
std::unique_ptr<IRGraph> diamond() {
  // k comes from a too but joins only after o, so a walk from a to o must leave k and e out, while
  // both arms of the split have to be in.
  return ModelBuilder()
      .input("a", {1, 4})
      .node("Split", {"a"}, {"s0", "s1"}, "s", {test_common::attr("axis", int64_t{1})})
      .node("Relu", {"s0"}, {"l"}, "l")
      .node("Neg", {"s1"}, {"m"}, "n")
      .node("Add", {"l", "m"}, {"j"}, "j")
      .node("Relu", {"j"}, {"o"}, "o")
      .node("Relu", {"a"}, {"k"}, "ext")
      .node("Add", {"o", "k"}, {"e"}, "side")
      .output("e", {1, 2})
      .ir();
}

// Every refusal of an edited file names the file, the line of the entry and why.
TEST(HybridFile, RefusalsNameTheFileTheLineAndTheReason) {
  auto ir = chain3();
  TempDir dir;
  const std::string path = dir.file("net.quantization.cfg");
  const std::string text = saved_text(*ir, path);
  auto line_of = [](const std::string& t, const std::string& what) {
    const size_t at = t.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
  };
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    return t.replace(t.find(from), from.size(), to);
  };
  const std::string b_key = "    \"b\":\n";
  // Long enough to reach the scale of b: the scale lines of the records are alike, and a shorter
  // search text would match the record of a first.
  const std::string b_scale = b_key +
                              "        qtype: asym\n        qmethod: layer\n        dtype: int8\n        min:\n"
                              "        -   -1.0\n        max:\n        -   1.0\n        scale:\n";
  // A record's range written as `lo` and `hi`; the text up to its min line and up to its max line.
  auto head = [](const std::string& t) {
    return "    \"" + t + "\":\n        qtype: asym\n        qmethod: layer\n        dtype: int8\n        min:\n";
  };
  auto ranged = [&](const std::string& t, const std::string& lo, const std::string& hi) {
    return edited(head(t) + "        -   -1.0\n        max:\n        -   1.0\n",
                  head(t) + "        -   " + lo + "\n        max:\n        -   " + hi + "\n");
  };
  // Takes the min value as well, because this text is searched for in the edited file, where the
  // min line may no longer hold -1.0.
  auto max_at = [&](const std::string& t, const std::string& lo) {
    return head(t) + "        -   " + lo + "\n        max:\n";
  };
  // The {} pairs here and in the rows are filled with the path and the line when a row is checked,
  // so every message is a format string with the path first; a literal brace in one would have to
  // be doubled.
  const std::string refused = "is refused! The hybrid config '{}' line {}: the range asked for is ";
  struct Case {
    std::string name, text, line_at, message;
  };
  // Which bound is named follows the edit: 1000.0 over a max of 1.0 blames min, -2.0 under a min
  // of -1.0 blames max. The two step rows have finite, ordered bounds and fail on the width over
  // 255: about 1e300 / 255 = 3.92e297 is too large for float32, and 5e-324 / 255 rounds to 0.
  const Case cases[] = {
      {"max not finite", ranged("b", "-1.0", ".inf"), max_at("b", "-1.0"),
       "The quantize_parameters['b']['max'] = inf " + refused + "(-1.0, inf), and a quantiser takes finite bounds."},
      {"min not finite", ranged("b", "-.inf", "1.0"), head("b"),
       "The quantize_parameters['b']['min'] = -inf " + refused + "(-inf, 1.0), and a quantiser takes finite bounds."},
      {"max nan", ranged("b", "-1.0", ".nan"), max_at("b", "-1.0"),
       "The quantize_parameters['b']['max'] = nan " + refused + "(-1.0, nan), and a quantiser takes finite bounds."},
      // The sweeps carry a range up the chain: the edit of the last tensor is named, not the first.
      {"last tensor's max not finite", ranged("d", "-1.0", ".inf"), max_at("d", "-1.0"),
       "The quantize_parameters['d']['max'] = inf " + refused + "(-1.0, inf), and a quantiser takes finite bounds."},
      {"min above max", ranged("b", "1000.0", "1.0"), head("b"),
       "The quantize_parameters['b']['min'] = 1000.0 " + refused +
           "(1000.0, 1.0), and a quantiser takes a max above the min."},
      {"max at min", ranged("b", "-1.0", "-1.0"), max_at("b", "-1.0"),
       "The quantize_parameters['b']['max'] = -1.0 " + refused +
           "(-1.0, -1.0), and a quantiser takes a max above the min."},
      {"max below min", ranged("c", "-1.0", "-2.0"), max_at("c", "-1.0"),
       "The quantize_parameters['c']['max'] = -2.0 " + refused +
           "(-1.0, -2.0), and a quantiser takes a max above the min."},
      {"step below float32", ranged("b", "0.0", "4.9e-324"), max_at("b", "0.0"),
       "The quantize_parameters['b']['max'] = 5e-324 " + refused +
           "(0.0, 5e-324), and its int8 step 0.0 is below the smallest normal float32 (1.1754943508222875e-38), "
           "which holds the device model's scales."},
      {"step above float32", ranged("b", "-1.0", "1e300"), max_at("b", "-1.0"),
       "The quantize_parameters['b']['max'] = 1e+300 " + refused +
           "(-1.0, 1e+300), and its int8 step 3.9215686274509807e+297 is above the largest float32 "
           "(3.4028234663852886e+38), which holds the device model's scales."},
      {"unknown tensor", edited(b_key, "    zz:\n"), "    zz:",
       "The quantize_parameters['zz'] is invalid! The hybrid config '{}' line {}: step 1 wrote no record of a tensor "
       "'zz'"},
      {"min deleted", edited(b_scale, b_key + "        max:\n        -   1.0\n        scale:\n"), b_key,
       "The quantize_parameters['b']['min'] is missing! The hybrid config '{}' line {}: the record of 'b' has no "
       "'min'"},
      {"unknown field", edited(b_key, b_key + "        foo: 1\n"), "        foo: 1",
       "The quantize_parameters['b']['foo'] is invalid! The hybrid config '{}' line {}: the record step 1 wrote for "
       "'b' has no field 'foo'."},
      {"scale edited", edited(b_scale + "        -   0.00784313725490196\n", b_scale + "        -   0.5\n"), b_scale,
       "The quantize_parameters['b']['scale'] is not allowed to be modified! The hybrid config '{}' line {}: step 1 "
       "wrote [0.00784313725490196], the file holds [0.5]; only min and max are for editing."},
      {"graph input raised", edited("custom_quantize_layers: {}", "custom_quantize_layers:\n    \"a\": float16"),
       "    \"a\": float16",
       "Invalid operands name 'a' in custom_quantize_layers! The hybrid config '{}' line {}: 'a' is an input of the "
       "model, which keeps the data type it is fed in."},
      {"no record", edited("custom_quantize_layers: {}", "custom_quantize_layers:\n    \"zz\": float16"),
       "    \"zz\": float16",
       "Invalid operands name 'zz' in custom_quantize_layers! The hybrid config '{}' line {}: quantize_parameters "
       "holds no record of 'zz'"},
      {"dtype", edited("custom_quantize_layers: {}", "custom_quantize_layers:\n    \"c\": bfloat16"),
       "    \"c\": bfloat16",
       "'bfloat16' not supported in custom_quantize_layers! The entry of 'c' takes int8, int16 or "
       "float16. The hybrid config '{}' line {}: it holds 'bfloat16'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The line of the entry (a record's key line for a record without the field).
    const size_t line = line_of(c.text, c.line_at) + std::count(c.line_at.begin(), c.line_at.end(), '\n') -
                        (c.line_at.back() == '\n' ? 1 : 0);
    Quantizer q(ir.get(), normal_param());
    q.set_quant_tab(table_of(*ir));
    write_file_atomic(path, c.text);
    EXPECT_THAT(error_of([&] { q.load_hybrid_cfg(Value(path)); }),
                HasSubstr(fmt::format(fmt::runtime(c.message), path, line)));
  }
  // Empty files and a NUL byte: what is wrong, and where.
  EXPECT_EQ(error_of([] { parse_hybrid_cfg("", "x.cfg"); }),
            "The hybrid config 'x.cfg' holds no YAML document (it is empty or only comments): it must be a map of "
            "'custom_quantize_layers' and 'quantize_parameters'!");
  EXPECT_THAT(error_of([] { parse_hybrid_cfg("# only\n\n", "x.cfg"); }), HasSubstr("holds no YAML document"));
  // The length is given because a NUL would end a plain C string. The first line has 26 characters
  // and its break, so the NUL is byte 27 counted from 0.
  EXPECT_EQ(error_of([] { parse_hybrid_cfg(std::string("custom_quantize_layers: {}\n\0x: 1\n", 32), "x.cfg"); }),
            "The hybrid config 'x.cfg' is invalid at line 2: it holds a NUL byte (byte 27), which no YAML text holds!");
  EXPECT_THAT(error_of([] { parse_hybrid_cfg(std::string("\0", 1), "x.cfg"); }),
              HasSubstr("at line 1: it holds a NUL"));
}

// An edit that the range sweeps override keeps its report and says which tensor's range it
// follows; an edit of that tensor takes effect.
TEST(HybridFile, OverriddenEditsNameTheTensorToEdit) {
  // a -> Relu "r" -> y; y -> Slice "sl" -> s; y -> Neg "ng" -> n: y has two readers, so the
  // Slice carries y's range down to s.
  auto sliced = ModelBuilder()
                    .input("a", {1, 4})
                    .node("Relu", {"a"}, {"y"}, "r")
                    .init("starts", Array::from_vector(std::vector<int64_t>{0}), false)
                    .init("ends", Array::from_vector(std::vector<int64_t>{2}), false)
                    .init("axes", Array::from_vector(std::vector<int64_t>{1}), false)
                    .node("Slice", {"y", "starts", "ends", "axes"}, {"s"}, "sl")
                    .node("Neg", {"y"}, {"n"}, "ng")
                    .output("s", {1, 2})
                    .output("n", {1, 4})
                    .ir();
  // a -> GlobalAveragePool "gp" -> g, fixed and in a graph of shape sets (whose models make
  // the pooling a Conv cascade, as a fixed build makes it).
  auto pooled = [](bool sets) {
    auto ir = ModelBuilder()
                  .input("a", {1, 2, 6, 6})
                  .node("GlobalAveragePool", {"a"}, {"g"}, "gp")
                  .output("g", {1, 2, 1, 1})
                  .ir();
    // Two sizes for a, set after the build, are all that separates this graph from the fixed one;
    // they make the difference between an edit of g that is overridden and one that holds.
    if (sets) ir->dynamic_shapes = DynamicShapes{{"a", ShapeSets{DimList{1, 2, 6, 6}, DimList{1, 2, 4, 4}}}};
    return ir;
  };
  // Named owners for the graphs, as the case table holds plain pointers to them.
  auto pooled_fixed = pooled(false), pooled_sets = pooled(true);
  auto chain = chain3();
  const std::string note = "    its range follows '{}' (the tensors of one quantised chain share a range): edit '{}'";
  const struct {
    std::string name;
    IRGraph* ir;
    std::string tensor;
    // Decides both checks at the end. In chain3 the sweeps carry the range of d up to b and c, so
    // an edit of b to 0.5 ends at 1.0 again and the report points to d; with no value here the 0.5
    // has to stay.
    std::optional<std::string> follows;  // none: the edit takes effect
  } cases[] = {
      {"Relu input", chain.get(), "b", "d"},
      {"Relu output", chain.get(), "c", "d"},
      {"the chain's last", chain.get(), "d", std::nullopt},
      {"Slice output", sliced.get(), "s", "y"},
      {"Slice input", sliced.get(), "y", std::nullopt},
      {"GlobalAveragePool output", pooled_fixed.get(), "g", "a"},
      {"GlobalAveragePool output, shape sets", pooled_sets.get(), "g", std::nullopt},
  };
  TempDir dir;
  const std::string path = dir.file("net.quantization.cfg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuantTab tab;
    // Constants get no record: the starts, ends and axes of the Slice are index lists with no
    // range to save.
    for (const auto& [name, oper] : c.ir->operands)
      if (!c.ir->is_const(name)) tab.insert_or_assign(name, record(-1.0, 1.0, 2.0 / 255, -1));
    Quantizer q(c.ir, normal_param());
    q.set_quant_tab(tab);
    q.save_hybrid_cfg(path);
    std::string text = read_file(path);
    // Stops before the max value, so that the search covers the whole record head of this one
    // tensor; the four extra characters replaced below are 1.0 and its line break.
    const std::string from = "    \"" + c.tensor +
                             "\":\n        qtype: asym\n        qmethod: layer\n        dtype: int8\n" +
                             "        min:\n        -   -1.0\n        max:\n        -   ";
    ASSERT_NE(text.find(from + "1.0\n"), std::string::npos);
    text.replace(text.find(from + "1.0\n"), from.size() + 4, from + "0.5\n");  // max 1.0 -> 0.5
    write_file_atomic(path, text);
    // Created after the save and compared as a whole list, so a further warning from the load
    // fails the test as much as a missing one.
    test::LogRecorder log(test::LogRecorder::kWarnings);
    q.load_hybrid_cfg(Value(path));
    std::vector<std::string> want = {
        fmt::format("The (min, max) of quantize_parameters['{}'] were changed:", c.tensor),
        "    from: (-1.0, 1.0)",
        "    to  : (-1.0, 0.5)",
    };
    if (c.follows) {
      want.push_back("    BUT IT IS INVALID!");
      want.push_back(fmt::format(fmt::runtime(note), *c.follows, *c.follows));
    }
    EXPECT_EQ(log.messages(), want);
    EXPECT_EQ(get_reals(q.quant_tab().at(c.tensor), qkey::max), std::vector<double>{c.follows ? 1.0 : 0.5});
  }
}

// Long runs of digits or blanks read without a recursive matcher; a number that no 64-bit
// value holds is refused naming the file, the line and the key.
TEST(HybridFile, LongRunsAndNumbersThatDoNotFit) {
  const std::string head = "custom_quantize_layers: {}\nquantize_parameters: {}\n";
  const std::string digits(26200, '7');
  // Too large is refused and too small is not: 26200 sevens and -1e999 exceed the range of a
  // double, whereas 300 digits scaled by e-26500 round to zero and are read.
  const struct {
    std::string text, error;  // empty: read
  } cases[] = {
      {head + "x: " + digits + "\n",
       "The hybrid config 'x.cfg' is invalid at line 3: hybrid config['x'] is the number "
       "7777777777777777777777777777777"
       "777777777... (26200 characters), which does not fit a 64-bit float!"},
      {head + "x: [1.0, -1e999]\n", "at line 3: hybrid config['x'][1] is the number -1e999, which does not fit"},
      {head + "x: 0x1ffffffffffffffffff\n", "which does not fit a 64-bit integer!"},
      {head + "x: 0o7777777777777777777777\n", "which does not fit a 64-bit integer!"},
      {head + std::string(26200, ' ') + "\n", ""},
      {head + "x: '" + std::string(26200, ' ') + "'\n", ""},
      {head + "    ? !!binary " + std::string(26200, ' ') + "|\n", "is no valid YAML"},
      {head + "x: " + std::string(26200, '.') + "\n", ""},
      {head + "x: +" + digits.substr(0, 300) + "." + digits + "e-26500\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // error_of returns the text <no error> when nothing is thrown, so the cases that must read are
    // checked for exactly that.
    const std::string err = error_of([&] { parse_hybrid_cfg(c.text, "x.cfg"); });
    if (c.error.empty())
      EXPECT_EQ(err, "<no error>");
    else
      EXPECT_THAT(err, HasSubstr(c.error));
  }
  const auto number = [&](const std::string& s) { return parse_hybrid_cfg(head + "x: " + s + "\n", "x.cfg").at("x"); };
  // Decimal integers past 64 bits fall back to the nearest double; the hexadecimal and octal ones
  // above have no such fallback and are refused.
  EXPECT_EQ(repr(number("123456789012345678901234")), "1.2345678901234569e+23");  // beyond 64 bits: a float
  EXPECT_EQ(repr(number("1e-999")), "0.0");                                       // below the least: the nearest
  EXPECT_EQ(repr(number("4.9e-324")), "5e-324");
  EXPECT_EQ(repr(number("-9223372036854775808")), "-9223372036854775808");
  EXPECT_EQ(repr(number("0x7fffffffffffffff")), "9223372036854775807");
  EXPECT_EQ(repr(number("+.5")), "0.5");
  EXPECT_EQ(repr(number("1.")), "1.0");
  // A name that reads as a number in any reader's form is quoted; a long one is written.
  for (const std::string& name :
       std::vector<std::string>{"1_000", "0b1", "1:30", "+.5", "1e999", digits, std::string(26200, '.')}) {
    // The name is used as a key and as a plain text value, because the two are quoted differently:
    // keys in double quotes, a value in single quotes where it could read as a number.
    const Map cfg{{"custom_quantize_layers", Map{{name, "int8"}}},
                  {"quantize_parameters", Map{{"t", Map{{"q", name}}}}}};
    const std::string text = hybrid_cfg_text(cfg);
    EXPECT_TRUE(Value(parse_hybrid_cfg(text, "x.cfg")) == Value(cfg)) << name.substr(0, 20);
    if (name.size() < 10) {
      EXPECT_THAT(text, HasSubstr("q: '" + name + "'"));
    }
  }
  // The warning of an unquoted name that begins with "#", on a long line too.
  LogRecorder log;
  const Map params{{"#x", Map()}};
  // Unquoted, #x after blanks begins a YAML comment and the entry would silently disappear, so the
  // reader warns and shows the quoted form.
  parse_hybrid_cfg("custom_quantize_layers:\n    #x" + std::string(26200, ' ') +
                       ": int16  \nquantize_parameters:\n"
                       "    \"#x\": {}\n",
                   "x.cfg");
  EXPECT_TRUE(log.has("line 2: '    #x"));
  EXPECT_TRUE(log.has("written in quotes, \"#x\": int16"));
}

// YAML bounds an implicit key to 1024 characters: a longer name is written in the explicit
// form, which reads back as written.
TEST(HybridFile, NamesBeyondTheImplicitKeyBound) {
  Map rec{{"min", List{-1.0}}, {"max", List{1.0}}};
  // With its two quotes, a name of 1022 characters makes 1024, still an implicit key; 1023 makes
  // 1025 and needs the explicit form. 5000 is far past the bound.
  for (size_t size : {1022, 1023, 5000}) {
    SCOPED_TRACE(size);
    const std::string name(size, 'n');  // quoted: two more characters
    const Map cfg{{"custom_quantize_layers", Map{{name, "float16"}}}, {"quantize_parameters", Map{{name, rec}}}};
    const std::string text = hybrid_cfg_text(cfg, {{name, "0.9"}});
    const bool explicit_form = size + 2 > 1024;
    EXPECT_EQ(text.find("    ? \"" + name + "\"\n    : float16 # 0.9\n") != std::string::npos, explicit_form);
    // A map value under an explicit key goes below a colon on its own line, where a plain value
    // follows the colon directly.
    EXPECT_EQ(text.find("    ? \"" + name + "\"\n    :\n        min:\n") != std::string::npos, explicit_form);
    EXPECT_TRUE(Value(parse_hybrid_cfg(text, "x.cfg")) == Value(cfg));
  }
}

// The start tensor is left out and the end tensor included. From a the walk takes both split
// outputs, then follows l, j and o, and adds m when it returns to the second arm; j, reached again
// through m, is not repeated. For the overlapping pairs, l to j gives j, and s0 to o would give l,
// j, o, so j keeps its first place: j, l, o.
TEST(HybridCustom, RangesBetweenTensorPairs) {
  auto ir = diamond();
  Quantizer q(ir.get(), normal_param());
  q.set_quant_tab(table_of(*ir));
  auto pairs = [](std::initializer_list<std::pair<Value, Value>> ps) {
    List out;
    for (const auto& [a, b] : ps) out.emplace_back(List{a, b});
    return out;
  };
  // The diamond: the split's outputs, the first branch before the second, to the join.
  EXPECT_THAT(keys(q._hybrid_custom("out/net.quantization.cfg", pairs({{"a", "o"}}))),
              ElementsAre("s0", "s1", "l", "j", "o", "m"));
  // One node; overlaps keep the first position.
  EXPECT_THAT(keys(q._hybrid_custom("p", pairs({{"l", "j"}, {"s0", "o"}}))), ElementsAre("j", "l", "o"));
  // Reversed: the warning, nothing collected.
  {
    LogRecorder log;
    // No path leads from o back to l. That is reported as a warning and yields an empty map, not
    // an exception.
    EXPECT_TRUE(q._hybrid_custom("net.quantization.cfg", pairs({{"o", "l"}})).empty());
    EXPECT_TRUE(
        log.has("Cannot find the quantization layer corresponding to the ['o', 'l'] in the "
                "custom_hybrid, custom_quantize_layers in the net.quantization.cfg is empty"));
  }
  // int16 on t3.
  ir->npu_target = NpuTarget::t3;
  // The target sits on the graph that all blocks of this test share, so it is set to lite again
  // ahead of the refusals.
  const Map t3 = q._hybrid_custom("p", pairs({{"j", "o"}}));
  EXPECT_EQ(t3.at("o").as_text(), "int16");
  ir->npu_target = NpuTarget::lite;
  struct Bad {
    List entry;
    std::string message;
  };
  // The model file in the messages is derived from the configuration path:
  // out/net.quantization.cfg gives out/net.model. The last two rows name tensors that exist but
  // sit at the wrong end: e is read by no node, and a, a graph input, is made by none.
  const Bad bads[] = {
      {List{Value(List{"a", "b", "c"})},
       "Custom hybrid quantization only supports single input name and singel output name, rewirte custom_hybrid"},
      {List{Value(List{"a", int64_t{5}})}, "The output name 5 must be a str"},
      {List{Value(List{Value(), "o"})},
       "The input name None is not exists. Please open the 'out/net.model' using netron to view the input name"},
      {List{Value(List{"a", "zz"})},
       "The output name zz is not exists. Please open the 'out/net.model' using netron to view the output name"},
      {List{Value(List{"e", "o"})}, "The input name e is read by no node"},
      {List{Value(List{"a", "a"})}, "The output name a is made by no node"},
  };
  for (const Bad& b : bads) {
    try {
      q._hybrid_custom("out/net.quantization.cfg", b.entry);
      ADD_FAILURE() << b.message;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(b.message));
    }
  }
}

TEST(HybridCustom, LongChainNeedsNoDeepStack) {
  // A walk that calls itself for each node would nest 100000 calls deep here and could overflow
  // the stack.
  constexpr int kNodes = 100000;
  ModelBuilder b;
  b.input("t0", {1, 2});
  for (int i = 0; i < kNodes; ++i)
    b.node("Relu", {fmt::format("t{}", i)}, {fmt::format("t{}", i + 1)}, fmt::format("n{}", i));
  b.output(fmt::format("t{}", kNodes), {1, 2});
  auto ir = b.ir();
  QuantTab tab;
  // Records exist for two of the tensors on the path, so the other 99998 are passed over. The
  // result has t1 first although its record goes in second.
  tab.insert_or_assign(fmt::format("t{}", kNodes), record(-1, 1, 1, 0));
  tab.insert_or_assign("t1", record(-1, 1, 1, 0));
  Quantizer q(ir.get(), normal_param());
  q.set_quant_tab(std::move(tab));
  EXPECT_THAT(keys(q._hybrid_custom("p", List{Value(List{"t0", fmt::format("t{}", kNodes)})})),
              ElementsAre("t1", fmt::format("t{}", kNodes)));
}

}  // namespace
}  // namespace vexa
