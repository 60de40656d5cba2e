// The hybrid quantisation configuration file: a YAML text of two maps,
// custom_quantize_layers (tensor -> dtype) and quantize_parameters (tensor -> record).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/ordered_map.h"
#include "support/value.h"

namespace vexa {

// The file's text: a header of comment lines that says how names are written, then block
// style, indents 4, list dashes at the field's column with the element four further, empty
// maps and lists in flow form. Tensor names are always double-quoted (control characters,
// NEL, the line and paragraph separators and the byte-order mark as "\x" and "\u" escapes,
// which YAML 1.1 readers such as PyYAML need); other texts a YAML reader would take for
// another kind, or that begin with an indicator, are quoted; floats are the shortest text
// that reads back to the same double, always with a "." or an exponent. An entry of
// custom_quantize_layers named in `comments` ends with "# <comment>" at column 100 (one
// blank after a longer line); `map_comment` is placed so on the "custom_quantize_layers:" line.
std::string hybrid_cfg_text(const Map& hybrid_cfg, const OrderedMap<std::string, std::string>& comments = {},
                            const std::optional<std::string>& map_comment = std::nullopt);

// The lines (from 1) of the entries of a configuration file: the key of each tensor of both
// maps and of each field of a record.
class HybridCfgLines {
 public:
  void set(std::string_view section, std::string_view tensor, std::string_view field, size_t line);
  // The line of the field, else of the tensor's key; none when neither was read.
  std::optional<size_t> line(std::string_view section, std::string_view tensor, std::string_view field = {}) const;

 private:
  std::unordered_map<std::string, size_t> lines_;
};

// The configuration in `text` (any YAML of that content; file order kept). Both keys are
// required; each tensor record must be a map and custom_quantize_layers must map texts to
// texts. The keys of both maps are tensor names as written, quoted or not (a plain 1e3 is
// the name "1e3"); a null key is refused. A comment line under custom_quantize_layers that
// reads "#<name>: <dtype>" for a tensor whose name begins with "#" is warned of. Failures
// name `path`, the key and the line (ValueError). `lines`, when given, gets the entries' lines.
Map parse_hybrid_cfg(std::string_view text, const std::string& path, HybridCfgLines* lines = nullptr);

// One plain scalar's value: null, a boolean, an integer, a float or the text itself; none for
// a number beyond what a 64-bit integer (hexadecimal, octal) or float holds. A decimal integer
// beyond 64 bits is a float.
std::optional<Value> yaml_plain_scalar(std::string_view s);

}  // namespace vexa
