// Descriptors every module needs the same way on each platform: pipes and
// socket pairs that are never inherited by accident, and the sweep a forked
// child makes before exec so that it inherits only what it was given.
#pragma once

#include "core/error.h"
#include "core/fd.h"

namespace kiln::platform {

// Both ends of a pipe, close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> makePipe();

// A connected pair of local (Unix) stream sockets, both close-on-exec.
struct SocketPair {
  UniqueFd first;
  UniqueFd second;
};
Result<SocketPair> makeSocketPair();

// One more than the highest descriptor number this process can have.
int descriptorLimit();

// Marks every descriptor from `first` up (below `limit`, where the platform
// needs a bound) close-on-exec. For a forked child before exec: it is
// async-signal-safe and allocates nothing.
void closeOnExecFrom(int first, int limit) noexcept;

}  // namespace kiln::platform
