#include "state.hpp"

#include "build_config.hpp"

namespace shotharbor {

AppState AppState::defaults() {
  AppState state;
  state.api_base = build::API_ORIGIN;
  state.web_base = build::WEB_ORIGIN;
  return state;
}

}  // namespace shotharbor
