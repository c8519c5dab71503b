// The hand-off of a streamed request body (BodyStream) between the
// transport, which receives it on a connection's strand, and the handler,
// which reads it on a thread of its own. One pipe per request, shared by
// both: either side may go first and either may go away. The transport
// fails the pipe when the connection or its stream ends before the body
// did, so that a reader never waits for bytes that cannot come, and a
// reader that still holds the pipe afterwards only sees the failure.
//
// The pipe holds what arrived and the reader has not taken yet; the
// transport keeps that within the pipe's capacity by receiving on only as
// the reader takes bytes (HTTP/1.1 reads the socket while there is room,
// HTTP/2 gives the client window for what was taken), so the memory of
// one upload stays bounded whatever its size.
//
// Wire code like the HTTP/2 core that uses it: no sockets, no strands.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/http.h"
#include "core/context.h"
#include "core/error.h"

namespace kiln::api {

// What the transport holds of one HTTP/1.1 request body for its reader,
// and the largest piece it reads off the connection at once.
inline constexpr size_t kBodyPipeCapacity = 1024 * 1024;
inline constexpr size_t kBodyPipeChunk = 256 * 1024;

class BodyPipe final : public BodyStream {
 public:
  // A body of at most `limit` bytes, of which the transport means to hold
  // at most `capacity` at once (room()).
  BodyPipe(uint64_t limit, size_t capacity);

  // ---- the reader's side (any thread) ----

  // Waits until bytes are held, the body has ended (0) or the pipe failed.
  // An empty `into` returns 0 at once.
  Result<size_t> read(std::span<char> into) override;
  // Whether read() would return without waiting.
  bool readable() const;

  // ---- the transport's side (one thread at a time) ----

  // `fn` is called when the reader takes bytes or makes its first read,
  // unless an earlier call is still unanswered by taken(): from the
  // reader's thread, without the pipe's lock, so it should do no more
  // than post to the transport's strand. Null: no more calls.
  void onTaken(std::function<void()> fn);
  // The bytes the reader took since the last call (with those dropped by
  // a failure): room the client may be given again. Makes onTaken's
  // function callable again.
  uint64_t taken();
  // Whether the reader has asked for the body yet (Expect: 100-continue
  // waits for that).
  bool wanted() const;

  // Body bytes from the client, copied. False when the pipe takes no
  // more: it failed before, or these bytes take the body past its limit
  // (it then fails with "request body too large", kRequestBodyTooLarge).
  bool push(std::string_view bytes);
  // The body ended: the reader gets what is held, then 0.
  void finish();
  // No more of the body will come: reads fail with `why` from now on and
  // what is held is dropped. The first failure is kept; a body that ended
  // (finish) stays readable.
  void fail(Error why);

  size_t buffered() const;
  // capacity minus what is held (0 when full).
  size_t room() const;
  // Finished or failed: nothing more is pushed.
  bool ended() const;
  bool failed() const;
  // The most bytes held at once.
  size_t peak() const;
  // When bytes last came in or were taken (at first, when the pipe was
  // made): with an empty pipe, since when the client owes the body.
  Clock::time_point progress() const;

 private:
  // Calls onTaken's function when it may be called, without the lock.
  void notify(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable ready_;
  const uint64_t limit_;
  const size_t capacity_;
  std::deque<std::string> chunks_;
  size_t offset_ = 0;  // into the first chunk
  size_t buffered_ = 0;
  size_t peak_ = 0;
  uint64_t received_ = 0;
  uint64_t taken_ = 0;
  bool finished_ = false;
  std::optional<Error> error_;
  Clock::time_point progress_ = Clock::now();
  bool wanted_ = false;
  bool armed_ = true;  // onTaken's function may be called
  std::function<void()> onTaken_;
};

}  // namespace kiln::api
