# Writes the declarations of a rule module's rule functions, found in its sources, so that
# no list of them is kept by hand: every `RuleResult _p_<name>(const IRGraph&, const
# MatchedNodes&, const RuleContext&)` defined in one of SOURCES is declared in OUTPUT. A rule with
# another signature is declared by hand in the module's header.
#   cmake -DSOURCES="a.cc;b.cc" -DOUTPUT=rule_decls.h -DMODULE=reduce -P rule-decls.cmake
set(ws "[ \t\r\n]*")
set(sig "RuleResult[ \t\r\n]+(_p_[A-Za-z0-9_]+)\\(${ws}const IRGraph&[^,)]*,${ws}const MatchedNodes&[^,)]*,${ws}const RuleContext&[^,)]*\\)${ws}{")
set(names "")
foreach(src IN LISTS SOURCES)
  file(READ "${src}" text)
  string(REGEX MATCHALL "${sig}" defs "${text}")
  foreach(def IN LISTS defs)
    string(REGEX REPLACE "${sig}" "\\1" name "${def}")
    list(APPEND names "${name}")
  endforeach()
endforeach()
list(SORT names)
list(REMOVE_DUPLICATES names)
set(body "// Generated from the sources of the ${MODULE} rule module: its rule functions.\n#pragma once\n\n")
string(APPEND body "#include \"vexa/rules/common/rule.h\"\n\nnamespace vexa::rules {\n\n")
foreach(name IN LISTS names)
  string(APPEND body "RuleResult ${name}(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx);\n")
endforeach()
string(APPEND body "\n}  // namespace vexa::rules\n")
# Rewritten only when it changes, so that an edit of a rule's body recompiles nothing else.
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
