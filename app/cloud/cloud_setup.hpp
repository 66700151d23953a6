#pragma once
// The cloud set-up's managed state: where it talks to and the sign-in's state, registered once at
// start-up and looked up by the commands.
#include <memory>

#include "cloud/cf_session.hpp"
#include "cloud/cloud_settings.hpp"

namespace quorvane::cloud {

struct CloudSetup {
  CloudSettings settings;
  std::shared_ptr<CfState> state;
};

}  // namespace quorvane::cloud
