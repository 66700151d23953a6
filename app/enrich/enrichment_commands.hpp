#pragma once
#include "commands/dispatcher.hpp"

namespace quorvane::enrich {

// generate_enrichment, pipeline_status.
void register_enrichment_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::enrich
