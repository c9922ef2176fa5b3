// Preset connection values, shared by the wrapper and the development server.
#pragma once

#include <string_view>

namespace kelvo {

inline constexpr std::string_view kDefaultServerURL = "nats://127.0.0.1:4222";
// The project's home page: the cluster identifier a server started for kelvo answers to.
inline constexpr std::string_view kDefaultClusterID =
    "https://kelvo.example.org/batch-tools/kelvo-home";

}  // namespace kelvo
