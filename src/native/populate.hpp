// Population of a large new buffer before it is filled. A fresh buffer's
// cost is mostly the kernel's first touch of each page, one fault per page
// during the copy; MADV_POPULATE_WRITE (Linux 5.14) makes the same pages in
// one call, for less. The pages are those the copy would touch anyway:
// nothing more is allocated, none of them is a huge page, and no thread is
// started.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // the C library's headers may be older than the kernel
#endif

namespace zuvo {

// Below this the gain is a few microseconds at best, and such buffers are
// often recycled by malloc, already populated (bench/bench_zuvo_model.py).
constexpr size_t kPopulateMin = size_t(1) << 20;

namespace detail {
// Set once the kernel has refused the advice as unknown (before 5.14).
inline std::atomic<bool> populate_unknown{false};

// Whether the page at `page` is in memory (mincore); false when it cannot tell.
inline bool resident(char* page, size_t page_size) {
  unsigned char v = 0;
  return ::mincore(page, page_size, &v) == 0 && (v & 1) != 0;
}
}  // namespace detail

// Populates the whole pages of [p, p + n) for writing, for a buffer that is
// about to be filled, without the GIL. Memory that malloc recycled, whose
// first and last pages are already in memory, is left as it is: populating
// pages that are there costs time and saves none. Any failure (a kernel
// without the advice, one that ignores it, as qemu-user may) leaves the
// buffer to be populated by the copy, as without this call.
inline void populate_unlocked(void* p, size_t n) {
  if (detail::populate_unknown.load(std::memory_order_relaxed)) return;
  long ps = ::sysconf(_SC_PAGESIZE);
  if (ps <= 0) return;
  auto page = static_cast<size_t>(ps);
  // The whole pages inside the buffer: from the first page boundary in it.
  size_t lead = (page - reinterpret_cast<uintptr_t>(p) % page) % page;
  if (n <= lead) return;
  size_t len = (n - lead) / page * page;
  if (len == 0) return;
  char* start = static_cast<char*>(p) + lead;
  if (detail::resident(start, page) && detail::resident(start + len - page, page)) return;
  if (::madvise(start, len, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
    detail::populate_unknown.store(true, std::memory_order_relaxed);
}

// populate_unlocked() for a buffer of at least kPopulateMin bytes, called
// with the GIL held; releases it for the population.
inline void populate(void* p, size_t n) {
  if (n < kPopulateMin) return;
  Py_BEGIN_ALLOW_THREADS
    populate_unlocked(p, n);
  Py_END_ALLOW_THREADS
}

}  // namespace zuvo
