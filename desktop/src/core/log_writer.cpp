// The main log's writer thread.

#include "core/log_common.hpp"
#include "core/logging.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

namespace shotharbor::logging {

using detail::write_all;

BoundedLineWriter::BoundedLineWriter(int fd, std::size_t capacity, bool owns_fd)
    : fd_(fd), owns_fd_(owns_fd), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

BoundedLineWriter::~BoundedLineWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The thread leaves its loop only once the queue is empty, so this join waits for the remaining
  // lines to be written; the descriptor must stay open until then.
  if (thread_.joinable()) thread_.join();
  if (owns_fd_) ::close(fd_);
}

bool BoundedLineWriter::try_push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // Only waiting lines count: a batch already taken by run() has left the queue, so up to
    // capacity_ more lines can queue while it is written.
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
    ++accepted_;
  }
  wake_.notify_one();
  return true;
}

bool BoundedLineWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Fixes the goal at the call: with 10 accepted and 7 written it waits for 10, and lines pushed
  // meanwhile do not extend the wait.
  const std::uint64_t target = accepted_;
  return written_cv_.wait_for(lock, timeout, [&] { return written_ >= target; });
}

std::uint64_t BoundedLineWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void BoundedLineWriter::run() {
  ::pthread_setname_np(::pthread_self(), "shotharbor-log");
  // A closed pipe on standard output must fail the write, not kill the process.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is written
    std::deque<std::string> batch;
    // Taking the whole queue at once lets try_push go on during the write, which runs without the
    // lock, and keeps lines in order.
    batch.swap(queue_);
    lock.unlock();

    std::string chunk;
    for (const auto& line : batch) chunk += line;
    write_all(fd_, chunk.data(), chunk.size());

    lock.lock();
    written_ += batch.size();
    written_cv_.notify_all();
  }
}

}  // namespace shotharbor::logging
