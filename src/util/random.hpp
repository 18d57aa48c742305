// Random bytes from the kernel's source (getrandom), for identifiers that must never repeat: a
// credentials file's client instance id, a browser sign-in's state. Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>

#include "util/result.hpp"

namespace sorvane::util {

// getrandom's own shape: bytes written, or -1 with errno set. Tests hand in a scripted one.
using RandomSource = std::function<ssize_t(void* buf, std::size_t len, unsigned flags)>;

// The kernel's getrandom, blocking until its pool is ready.
ssize_t system_random(void* buf, std::size_t len, unsigned flags);

// Fills `out` whole, or answers the errno of the call that failed; `out` then holds nothing to
// use. A call cut short by a signal (EINTR) is made again and a short read is continued; any
// other failure, and a call that gives no byte at all (EIO), ends the fill at once, so a kernel
// without getrandom (ENOSYS) or one that keeps refusing never holds the caller.
Status<int> fill_random(std::span<unsigned char> out, const RandomSource& source = system_random);

}  // namespace sorvane::util
