/*
 * Holds the last reported session lock in one atomic flag, stored and read from any thread.
 */
#include "platform/session_reports.hpp"

#include <atomic>

namespace quorvel::platform {
namespace {

std::atomic<bool> reported_locked{false};

}  // namespace

void report_session_locked(bool locked) { reported_locked.store(locked); }

bool session_reported_locked() { return reported_locked.load(); }

}  // namespace quorvel::platform
