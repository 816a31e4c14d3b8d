#include "app/command_runtime.hpp"

#include <asio/strand.hpp>

namespace quorvel::app {
namespace {

constexpr std::size_t kTaskThreads = 4;
constexpr std::size_t kBlockingThreads = 8;

struct CommandThread {
  asio::thread_pool pool{1};
  // The strand makes the arrival order a guarantee, not a property of the pool.
  asio::strand<asio::thread_pool::executor_type> order{asio::make_strand(pool.get_executor())};
};

// Deliberately leaked: joining at exit would wait for whatever body still runs.
CommandThread& command_thread() {
  static auto* thread = new CommandThread;
  return *thread;
}

}  // namespace

void post_to_command_thread(std::function<void()> task) {
  asio::post(command_thread().order, std::move(task));
}

asio::thread_pool& task_pool() {
  static auto* pool = new asio::thread_pool(kTaskThreads);
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(kBlockingThreads);
  return *pool;
}

}  // namespace quorvel::app
