/*
 * Turns a refused setting into a logged failure quoting the value and the accepted ones.
 */
#include "vexa/quant_vocab/settings.h"

#include "support/format.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

void refuse_setting(const Value& value, std::string_view what, const List& valid) {
  fail(logged, "Invalid {} '{:s}', expect in {:s}!", what, value, Value(valid));
}

}  // namespace vexa
