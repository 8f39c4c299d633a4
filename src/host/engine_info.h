#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vantrel {

// What the engine is, which media library build it links and what that build offers.
nlohmann::json engine_info();

}  // namespace vantrel
