/*
 * Moves body bytes between two threads through a queue of chunks, under one mutex. push() appends
 * and wakes a waiting read(); read() copies out, adds to the taken count and calls the transport
 * back, which collects that count with taken() and so arms the next call. Whichever of finish()
 * and fail() comes first settles how the body ended.
 */
#include "api/body_pipe.h"

#include <algorithm>
#include <cstring>

namespace kiln::api {

BodyPipe::BodyPipe(uint64_t limit, size_t capacity) : limit_(limit), capacity_(capacity) {}

Result<size_t> BodyPipe::read(std::span<char> into) {
  if (into.empty()) return size_t{0};
  std::unique_lock lock(mu_);
  if (!wanted_) {
    // The transport may wait for the reader to ask before it lets the
    // client send (Expect: 100-continue).
    wanted_ = true;
    notify(lock);
  }
  ready_.wait(lock, [&] { return buffered_ > 0 || finished_ || error_; });
  if (error_) return std::unexpected(*error_);
  size_t n = 0;
  while (n < into.size() && !chunks_.empty()) {
    const std::string& front = chunks_.front();
    const size_t take = std::min(into.size() - n, front.size() - offset_);
    std::memcpy(into.data() + n, front.data() + offset_, take);
    n += take;
    offset_ += take;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
  }
  buffered_ -= n;
  taken_ += n;
  if (n > 0) progress_ = Clock::now();
  if (n > 0) notify(lock);
  return n;
}

void BodyPipe::notify(std::unique_lock<std::mutex>& lock) {
  if (!armed_ || !onTaken_) return;
  armed_ = false;
  // A copy is called because onTaken() may replace the member once the lock is released. The
  // callback runs unlocked so that it can use the pipe: mu_ is not recursive.
  auto fn = onTaken_;
  lock.unlock();
  fn();
  lock.lock();
}

bool BodyPipe::readable() const {
  std::lock_guard lock(mu_);
  return buffered_ > 0 || finished_ || error_;
}

void BodyPipe::onTaken(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onTaken_ = std::move(fn);
}

uint64_t BodyPipe::taken() {
  std::lock_guard lock(mu_);
  armed_ = true;
  return std::exchange(taken_, 0);
}

bool BodyPipe::wanted() const {
  std::lock_guard lock(mu_);
  return wanted_;
}

bool BodyPipe::push(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (finished_ || error_) return !error_;
    // Comparing with the remainder avoids an overflowing sum: with limit 10 and 8 received, 3
    // bytes exceed the 2 left. min() keeps the remainder from wrapping below 0.
    if (bytes.size() > limit_ - std::min(limit_, received_)) {
      received_ = limit_ + 1;
    } else {
      received_ += bytes.size();
      if (!bytes.empty()) {
        chunks_.emplace_back(bytes);
        buffered_ += bytes.size();
        peak_ = std::max(peak_, buffered_);
        progress_ = Clock::now();
        ready_.notify_all();
      }
      return true;
    }
  }
  // fail() locks mu_ itself, so the scope above has to end first.
  fail(Error("request body too large", &kRequestBodyTooLarge));
  return false;
}

void BodyPipe::finish() {
  std::lock_guard lock(mu_);
  if (finished_ || error_) return;
  finished_ = true;
  ready_.notify_all();
}

void BodyPipe::fail(Error why) {
  std::lock_guard lock(mu_);
  if (finished_ || error_) return;
  error_ = std::move(why);
  // Dropped bytes count as taken: with 100 uncollected and 300 held, the next taken() returns 400.
  taken_ += buffered_;
  chunks_.clear();
  offset_ = 0;
  buffered_ = 0;
  ready_.notify_all();
}

size_t BodyPipe::buffered() const {
  std::lock_guard lock(mu_);
  return buffered_;
}

size_t BodyPipe::room() const {
  std::lock_guard lock(mu_);
  // push() does not enforce the capacity, so more may be held; min() then yields 0 instead of
  // wrapping.
  return capacity_ - std::min(capacity_, buffered_);
}

bool BodyPipe::ended() const {
  std::lock_guard lock(mu_);
  return finished_ || error_;
}

bool BodyPipe::failed() const {
  std::lock_guard lock(mu_);
  return error_.has_value();
}

size_t BodyPipe::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

Clock::time_point BodyPipe::progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

}  // namespace kiln::api
