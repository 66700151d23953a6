#pragma once
// JSON schemas turned into GBNF grammars for llama.cpp's grammar sampler: the replies of the
// local prompts are held to their schema while they are generated.
//
// The subset the prompts use: objects (properties in declared order, the required ones first,
// then each optional one that may follow), arrays of one item schema, strings, integers,
// numbers, booleans and null. White space between tokens follows llama.cpp's own JSON grammar.
// Anything else fails with the reason.
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quorvane::enrich {

// A grammar whose start rule is "root".
Result<std::string> json_schema_to_gbnf(std::string_view schema);

}  // namespace quorvane::enrich
