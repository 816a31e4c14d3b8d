// A mutex around a value that is marked poisoned when an exception unwinds
// through a holder: the value may be half-changed, so later lockers are told.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "common/result.hpp"

namespace quorvel::recorder {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void unlock() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      std::exchange(owner_, nullptr)->mutex_.unlock();
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    int exceptions_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}

  // Waits for the mutex; poisoned gives the error (and releases it again).
  Result<Guard> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return err(kPoisonedLock);
    }
    return Guard(this);
  }
  // Never waits: nullopt while another holder has it.
  std::optional<Result<Guard>> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    if (poisoned_) {
      mutex_.unlock();
      return Result<Guard>(err(kPoisonedLock));
    }
    return Result<Guard>(Guard(this));
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace quorvel::recorder
