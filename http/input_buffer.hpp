// The bytes a connection has received and its parser has not taken yet.
//
// Each buffer has a small part of its own, enough for any usual request. A
// large header, or a chunk extension or trailer the parser must see whole,
// grows it up to its limit; what it holds beyond its own part is drawn from
// a budget that every connection of the server shares, so that a thousand
// clients each sending most of a header hold the budget in all, not a
// thousand times the limit. Grown storage is pages mapped for that buffer
// alone: the system has them back the moment the buffer shrinks or goes,
// where the heap would keep them resident after a flood has ended.
//
// Used on the I/O thread only.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <optional>

namespace http {

// The bytes the buffers of one server may hold beyond their own parts.
class InputBudget {
 public:
  explicit InputBudget(size_t bytes) : left_(bytes) {}
  InputBudget(const InputBudget&) = delete;
  InputBudget& operator=(const InputBudget&) = delete;

  // False, and nothing taken, when fewer than `bytes` are left.
  bool take(size_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }
  void give(size_t bytes) { left_ += bytes; }
  size_t left() const { return left_; }

 private:
  size_t left_;
};

// Blocks of a page or more are mapped pages of their own; smaller ones come
// from the heap.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(size_t n);
  void deallocate(T* p, size_t n);
  template <class U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};

class InputBuffer {
 public:
  // `ownBytes` are held without drawing on `budget`, which must outlive the
  // buffer; the buffer never holds more than `limit` bytes.
  InputBuffer(InputBudget& budget, size_t ownBytes, size_t limit);
  ~InputBuffer();
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;

  boost::asio::const_buffer data() const { return buffer_.data(); }
  size_t size() const { return buffer_.size(); }
  size_t capacity() const { return buffer_.capacity(); }
  void consume(size_t n) { buffer_.consume(n); }

  // Room for the next read: what is free, grown first when that is less
  // than the buffer's own part and the budget allows. None when the buffer
  // holds its limit, or holds its capacity and the budget has no room.
  std::optional<boost::asio::mutable_buffer> prepare();
  // Makes `n` bytes of the prepared room part of the input.
  void commit(size_t n) { buffer_.commit(n); }
  // Gives back all room beyond what the buffer holds.
  void shrink();

 private:
  // Draws on or gives back to the budget so that it carries what a
  // capacity of `capacity` holds beyond the buffer's own part.
  bool charge(size_t capacity);

  InputBudget& budget_;
  const size_t own_;
  size_t charged_ = 0;  // drawn from the budget
  boost::beast::basic_flat_buffer<PageAllocator<char>> buffer_;
};

}  // namespace http
