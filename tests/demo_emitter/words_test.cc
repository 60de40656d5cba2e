// The identifier rules of the demo generator (Unicode word classes), its whole-word
// substitution and its quoting for C string literals and CMake arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "vexa/demo_emitter/demo_emitter.h"
#include "vexa/demo_emitter/words.h"

namespace vexa {
namespace {

using test::error_of;
using ::testing::HasSubstr;

TEST(DemoWords, NonWordRunsBecomeOneUnderscore) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"output:0", "output_0"},
      {"a..b//c", "a_b_c"},
      {"x_y", "x_y"},
      {"/", "_"},
      {"", ""},
      {"sortie_été", "sortie_été"},  // Latin letters outside ASCII
      {"выход:1", "выход_1"},        // Cyrillic
      {"输出 2", "输出_2"},          // CJK ideographs are letters
      {"x²½", "x²½"},                // numbers of category No
      {"a\xE2\x80\x94"
       "b",
       "a_b"},  // an em dash is punctuation
      {"a\xFF\xFE"
       "b",
       "a_b"},  // bytes that are no UTF-8
      {"a\xC0\x80"
       "b",
       "a_b"},  // an overlong form is no UTF-8
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(demo::sub_non_word(in), want) << in;
}

TEST(DemoWords, BaseNameOfTheModelFile) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mobilenet_1.0.vexa", "mobilenet_1"},
      {"face det-s.vexa", "face_det_s"},
      {"3d-unet.vexa", "model_3d_unet"},
      {"model", "model"},
      {"a b'$(touch x).vexa", "a_b_touch_x_"},
      {"٣d.vexa", "model_٣d"},  // an Arabic-Indic digit is a digit
      {"²x.vexa", "model_²x"},  // so is a superscript two
      {"½x.vexa", "½x"},        // a fraction is a number, no digit
      {"-net.vexa", "_net"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(demo_base_name(in), want) << in;
  for (const std::string& bad : {std::string(".vexa"), std::string("")})
    EXPECT_THAT(error_of([&] { demo_base_name(bad); }),
                HasSubstr("The model file name '" + bad + "' gives no identifier for the demo"));
}

TEST(DemoWords, WholeWordSubstitution) {
  struct Case {
    std::string text, pattern, replacement, want;
  };
  const std::vector<Case> cases = {
      {"f(\"model.vexa\");", "model.vexa", "net.vexa", "f(\"net.vexa\");"},
      {"modelXvexa model-vexa", "model.vexa", "m", "m m"},  // "." is any character
      {"model\nvexa", "model.vexa", "m", "model\nvexa"},    // but a line feed
      {"my_input_buffer input_buffers input_buffer_size", "input_buffer", "b",
       "my_input_buffer input_buffers input_buffer_size"},
      {"input_buffer[i].x = input_buffer.size();", "input_buffer", "n_input_buffer",
       "n_input_buffer[i].x = n_input_buffer.size();"},
      {"éinput_buffer input_bufferé", "input_buffer", "b",
       "éinput_buffer input_bufferé"},                       // letters outside ASCII are word characters
      {"input_buffer", "input_buffer", "$1 \\0", "$1 \\0"},  // inserted literally
      {"test.npytest.npy test.npy", "test.npy", "t", "test.npytest.npy t"},
  };
  for (const Case& c : cases) EXPECT_EQ(demo::sub_whole_word(c.text, c.pattern, c.replacement), c.want) << c.text;
}

TEST(DemoWords, QuotedTexts) {
  EXPECT_EQ(demo::c_string_text("a b'$(touch x).vexa"), "a b'$(touch x).vexa");
  EXPECT_EQ(demo::c_string_text("a\"b\\c?\?=\n\t\x01\x7f"), "a\\\"b\\\\c\\?\\?=\\n\\t\\001\\177");
  EXPECT_EQ(demo::c_string_text("été\xFF"), "été\\377");
  EXPECT_EQ(demo::cmake_quoted_text("a b'$(x)\"\\;${y}\n"), "a b'\\$(x)\\\"\\\\;\\${y}\\n");
}

}  // namespace
}  // namespace vexa
