/*
 * Grows a connection's input storage on demand and settles each change of capacity with the shared
 * budget. Growth is charged before the block is allocated; shrinking reallocates first, then
 * refunds. The allocator picks heap or mapped pages by block size alone.
 */
#include "http/input_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace http {
namespace {

size_t pageBytes() {
  static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

size_t wholePages(size_t bytes) { return (bytes + pageBytes() - 1) / pageBytes() * pageBytes(); }

}  // namespace

template <class T>
T* PageAllocator<T>::allocate(size_t n) {
  size_t bytes = n * sizeof(T);
  if (bytes < pageBytes()) return static_cast<T*>(::operator new(bytes));
  void* pages = mmap(nullptr, wholePages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return static_cast<T*>(pages);
}

// `n` must be the count given to allocate: it alone selects munmap or delete, and the length.
template <class T>
void PageAllocator<T>::deallocate(T* p, size_t n) {
  size_t bytes = n * sizeof(T);
  if (bytes < pageBytes()) return ::operator delete(p);
  munmap(p, wholePages(bytes));
}

template struct PageAllocator<char>;

InputBuffer::InputBuffer(InputBudget& budget, size_t ownBytes, size_t limit)
    : budget_(budget), own_(ownBytes), buffer_(limit) {}

InputBuffer::~InputBuffer() { budget_.give(charged_); }

std::optional<boost::asio::mutable_buffer> InputBuffer::prepare() {
  const size_t held = buffer_.size(), limit = buffer_.max_size();
  const size_t free = buffer_.capacity() - held;
  // With 2048 own bytes and 1500 held at capacity 2048, 548 are free, so it grows to max(3000,
  // 3548) = 3548.
  if (free < own_ && held + free < limit) {
    // As Beast grows a buffer, so that its new block is exactly this size.
    const size_t grown = std::min(limit, std::max(2 * held, held + own_));
    if (charge(grown)) return buffer_.prepare(grown - held);
  }
  // When the budget refuses growth, reads go on in the space left.
  if (free == 0) return std::nullopt;
  return buffer_.prepare(free);
}

void InputBuffer::shrink() {
  buffer_.shrink_to_fit();
  charge(buffer_.capacity());
}

// A capacity above the own part is charged whole: 3548 costs 3548, while 2048 costs nothing.
bool InputBuffer::charge(size_t capacity) {
  const size_t due = capacity > own_ ? capacity : 0;
  if (due > charged_ && !budget_.take(due - charged_)) return false;
  if (due < charged_) budget_.give(charged_ - due);
  charged_ = due;
  return true;
}

}  // namespace http
