// Only one instance per machine: the first binds a loopback port and listens
// for later launches, which hand over and end.
#pragma once

#include <cstdint>

#include "platform/loopback_socket.hpp"
#include "shell/app_handle.hpp"

namespace quorvel::app {

inline constexpr std::uint16_t kSingleInstancePort = 47831;

// 47831; tests move it with QUORVEL_SINGLE_INSTANCE_PORT (a decimal port
// 1-65535) so that they never touch the machine's real guard.
std::uint16_t single_instance_port();

// True: this process holds the port and a detached listener shows the main
// window for every later launch. False: another holder was told (or could
// not be reached); the caller ends the process.
bool claim_single_instance(const shell::AppHandle& app);

// Serves later launches on `listener` for the life of the process, one
// connection at a time.
[[noreturn]] void accept_second_launches(platform::LoopbackSocket listener,
                                         const shell::AppHandle& app);

}  // namespace quorvel::app
