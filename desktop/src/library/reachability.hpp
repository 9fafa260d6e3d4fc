#pragma once
// Whether the internet can be reached: decides between uploading now and
// queueing.

#include <chrono>
#include <string>
#include <string_view>

namespace shotharbor::offline_queue {

inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{2000};

// A TCP connection to the probe address (nothing sent, no TLS); false on any
// error or after the time-out. Blocks its caller for up to 2 s.
bool is_online();
bool is_online(std::string_view address, std::chrono::milliseconds timeout);

// The probe address: SHOTHARBOR_PROBE_ADDR (tests and development, read once)
// or the build setting.
std::string probe_address();

}  // namespace shotharbor::offline_queue
