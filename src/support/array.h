// n-dimensional array: element type, shape and a shared contiguous buffer (C order).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/dtype.h"
#include "support/error.h"

namespace vexa {

using Shape = std::vector<int64_t>;

// Number of elements of a shape (1 for rank 0); throws ValueError on a negative
// dimension or an overflowing product.
int64_t shape_size(const Shape& shape);
// "(2, 3)", "(5,)", "()" as Python prints a tuple.
std::string shape_str(const Shape& shape);

// While one lives on a thread, the large buffers made on that thread are mapped from the
// system apart from the heap: values that live long (decoded weights, packed kernels) then
// leave no holes between the heap's short-lived values that would keep freed pages resident.
class LongLivedBuffers {
 public:
  LongLivedBuffers();
  ~LongLivedBuffers();
  LongLivedBuffers(const LongLivedBuffers&) = delete;
  LongLivedBuffers& operator=(const LongLivedBuffers&) = delete;

 private:
  bool previous_;
};

// A place Buffers take their storage from instead of the heap (an evaluator's arena).
class BufferSource {
 public:
  virtual ~BufferSource() = default;
  // 64-byte aligned storage of `nbytes` (a non-zero multiple of 64); throws std::bad_alloc.
  // `tag` is handed back with the storage.
  virtual std::byte* take(size_t nbytes, uint64_t& tag) = 0;
  // The same for storage of `least` to `most` bytes (multiples of 64): as much as the source
  // has room for, its size in `granted`. By default `least`.
  virtual std::byte* take_up_to(size_t least, size_t most, size_t& granted, uint64_t& tag) {
    (void)most;
    granted = least;
    return take(least, tag);
  }
  // Storage from take() back, on any thread, also after the source's owner has dropped it.
  virtual void give_back(std::byte* data, size_t nbytes, uint64_t tag) noexcept = 0;
};

// While one lives on a thread, the Buffers made on that thread (long-lived ones apart) take
// their storage from `source`; a null source suspends the enclosing scope's.
class BufferSourceScope {
 public:
  explicit BufferSourceScope(std::shared_ptr<BufferSource> source);
  ~BufferSourceScope();
  BufferSourceScope(const BufferSourceScope&) = delete;
  BufferSourceScope& operator=(const BufferSourceScope&) = delete;

 private:
  std::shared_ptr<BufferSource> previous_;
};

// Owned, aligned, zero-initialised storage shared by the arrays that view it.
// Read-only is a one-way mark of the storage itself: once set, no array viewing it (and no
// later view) can write it; a writer needs a copy.
class Buffer {
 public:
  explicit Buffer(size_t nbytes, bool zero = true);
  // Uninitialised storage of `least` bytes, or more up to `most` where the thread's buffer
  // source has room for them (scratch that uses what it gets): size() says how much.
  struct UpTo {
    size_t most;
  };
  Buffer(size_t least, UpTo up_to);
  // The first `size` bytes of the file open at `fd`, mapped read-only (its pages are the page
  // cache's, shared with the file's other readers); ValueError when the system refuses.
  static std::shared_ptr<Buffer> map_file(int fd, size_t size);
  // A buffer of a file's pages lets the process's copies of them go (the page cache keeps
  // them; a later read takes them from there again); any other buffer is left as it is.
  void drop_resident_pages() const;
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // Writable bytes; a read-only buffer refuses with a ValueError.
  std::byte* mutable_data();
  const std::byte* data() const { return data_; }
  size_t size() const { return size_; }

  bool readonly() const { return readonly_.load(std::memory_order_relaxed); }
  void set_readonly() { readonly_.store(true, std::memory_order_relaxed); }

 private:
  std::byte* data_;
  size_t size_;
  size_t mapped_ = 0;                     // bytes mapped from the system, 0 when on the heap
  bool file_pages_ = false;               // the mapping is a file's (map_file)
  std::shared_ptr<BufferSource> source_;  // where the storage goes back to; null: the heap
  uint64_t tag_ = 0;
  std::atomic<bool> readonly_{false};

  struct Mapped {};
  Buffer(Mapped, std::byte* data, size_t size);
  void allocate(size_t least, size_t most, bool zero);
};

// Copies of an Array share its buffer (as numpy views do); copy() makes a deep copy.
// A read-only array refuses mutable access with a ValueError. Marking an array read-only
// marks its buffer: every holder of that buffer loses write access, so handing an array
// over by reference (a weight store taking it as is) hands over ownership.
class Array {
 public:
  Array();                          // float32, shape (0,)
  Array(DType dtype, Shape shape);  // zero-filled
  // A view of `buffer` from `offset` bytes; checked to fit.
  Array(DType dtype, Shape shape, std::shared_ptr<Buffer> buffer, size_t offset = 0);

  template <class T>
  static Array from_vector(const std::vector<T>& values, Shape shape);
  template <class T>
  static Array from_vector(const std::vector<T>& values) {
    return from_vector(values, Shape{static_cast<int64_t>(values.size())});
  }
  template <class T>
  static Array scalar(T value) {
    return from_vector(std::vector<T>{value}, Shape{});
  }
  // Copies nbytes of raw little-endian element data; nbytes must match the shape.
  static Array from_bytes(DType dtype, Shape shape, const void* data, size_t nbytes);
  // Storage left unset: only for results whose every element the caller writes next.
  static Array uninitialized(DType dtype, Shape shape);

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  int64_t ndim() const { return static_cast<int64_t>(shape_.size()); }
  int64_t size() const { return size_; }
  size_t itemsize() const { return vexa::itemsize(dtype_); }
  size_t nbytes() const { return static_cast<size_t>(size_) * itemsize(); }
  // Dimension i; negative i counts from the end; checked.
  int64_t dim(int64_t i) const;

  bool readonly() const { return buffer_->readonly(); }
  // One way: see Buffer.
  void set_readonly() const { buffer_->set_readonly(); }
  // Writable and no other holder of its buffer: it may be written in place.
  bool writable_alone() const { return !readonly() && buffer_.use_count() == 1; }

  const void* raw() const { return buffer_->data() + offset_; }
  void* mutable_raw();
  // Typed access; T must be the storage type of dtype() (checked).
  template <class T>
  const T* data() const;
  template <class T>
  T* mutable_data();
  template <class T>
  std::span<const T> values() const {
    return {data<T>(), static_cast<size_t>(size_)};
  }
  template <class T>
  std::span<T> mutable_values() {
    return {mutable_data<T>(), static_cast<size_t>(size_)};
  }
  // Element i (flat, C order) converted to T, whatever the element type.
  template <class T>
  T at(int64_t i) const;
  // All elements converted to T.
  template <class T>
  std::vector<T> to_vector() const;

  // Deep, writable copy.
  Array copy() const;
  // Same buffer, new shape; one -1 dimension is inferred; size must match. Keeps read-only.
  Array reshape(Shape shape) const;
  // Converted copy (always a new buffer, even for the same type).
  Array astype(DType dtype) const;

  bool shares_buffer_with(const Array& other) const { return buffer_ == other.buffer_; }
  const std::shared_ptr<Buffer>& buffer() const { return buffer_; }
  size_t offset() const { return offset_; }

  // Same dtype, shape and bytes.
  bool equals(const Array& other) const;

 private:
  struct NoFill {};
  Array(DType dtype, Shape shape, NoFill);
  [[noreturn]] void type_mismatch(DType requested) const;

  DType dtype_ = DType::float32;
  Shape shape_;
  int64_t size_ = 0;
  std::shared_ptr<Buffer> buffer_;
  size_t offset_ = 0;
};

template <class T>
Array Array::from_vector(const std::vector<T>& values, Shape shape) {
  if constexpr (std::is_same_v<T, bool>) {
    Array a(DType::bool_, std::move(shape));
    if (static_cast<size_t>(a.size()) != values.size())
      fail("from_vector: {} values for shape {}", values.size(), shape_str(a.shape()));
    bool* p = a.mutable_data<bool>();
    for (size_t i = 0; i < values.size(); ++i) p[i] = values[i];
    return a;
  } else {
    Array a(dtype_v<T>, std::move(shape));
    if (static_cast<size_t>(a.size()) != values.size())
      fail("from_vector: {} values for shape {}", values.size(), shape_str(a.shape()));
    if (!values.empty()) std::memcpy(a.mutable_raw(), values.data(), values.size() * sizeof(T));
    return a;
  }
}

template <class T>
const T* Array::data() const {
  if (dtype_v<T> != dtype_) type_mismatch(dtype_v<T>);
  return reinterpret_cast<const T*>(raw());
}

template <class T>
T* Array::mutable_data() {
  if (dtype_v<T> != dtype_) type_mismatch(dtype_v<T>);
  return reinterpret_cast<T*>(mutable_raw());
}

template <class T>
T Array::at(int64_t i) const {
  if (i < 0 || i >= size_) fail("index {} out of range for an array of {} elements", i, size_);
  return visit_dtype(dtype_, [&]<class S>() { return cast_value<T>(data<S>()[i]); });
}

template <class T>
std::vector<T> Array::to_vector() const {
  std::vector<T> out(static_cast<size_t>(size_));
  visit_dtype(dtype_, [&]<class S>() {
    const S* p = data<S>();
    for (int64_t i = 0; i < size_; ++i) out[static_cast<size_t>(i)] = cast_value<T>(p[i]);
  });
  return out;
}

}  // namespace vexa
