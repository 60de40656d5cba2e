/*
 * Storage comes from a Buffer, which picks one of several places for its bytes when it is built
 * and records enough to hand them back to the same place when it is destroyed. Array adds an
 * element type, a shape and a byte offset on top of a shared Buffer, so reshapes and views cost no
 * copy while copy and astype allocate. Two thread-local settings, changed by scope objects, steer
 * where new Buffers on that thread go, so the scopes must be ended in the reverse of the order
 * they were opened. Sizes are checked before memory is requested or touched.
 */
#include "support/array.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "support/memory_info.h"
#include "support/page_cache.h"

namespace vexa {

int64_t shape_size(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) fail("invalid dimension {} in shape {}", d, shape_str(shape));
    // Dividing the limit tests the product before it is formed, since signed overflow is
    // undefined; the zero test keeps the division valid.
    if (d != 0 && n > std::numeric_limits<int64_t>::max() / d) fail("shape {} is too large", shape_str(shape));
    n *= d;
  }
  return n;
}

std::string shape_str(const Shape& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  if (shape.size() == 1) s += ",";
  s += ")";
  return s;
}

namespace {
constexpr size_t kAlign = 64;
// Buffers from this size up are mapped apart while long-lived ones are made.
constexpr size_t kLongLivedBytes = size_t{64} << 10;
thread_local bool t_long_lived = false;
thread_local std::shared_ptr<BufferSource> t_source;

// Rounds up to a multiple of 64: 1 gives 64, 65 gives 128 and 0 stays 0. The Buffer destructor
// repeats it on size_ to return the amount taken.
size_t rounded(size_t nbytes) { return ((nbytes + kAlign - 1) / kAlign) * kAlign; }
}  // namespace

// The former flag is saved rather than cleared at the end, so an inner scope leaves an outer one
// in force.
LongLivedBuffers::LongLivedBuffers() : previous_(t_long_lived) { t_long_lived = true; }
LongLivedBuffers::~LongLivedBuffers() { t_long_lived = previous_; }

// The enclosing source is moved aside before the new one is installed, and the destructor moves it
// back. Each Buffer keeps its own reference to its source and so may outlive the scope.
BufferSourceScope::BufferSourceScope(std::shared_ptr<BufferSource> source) : previous_(std::move(t_source)) {
  t_source = std::move(source);
}
BufferSourceScope::~BufferSourceScope() { t_source = std::move(previous_); }

Buffer::Buffer(size_t nbytes, bool zero) : size_(nbytes) { allocate(nbytes, nbytes, zero); }

Buffer::Buffer(size_t least, UpTo up_to) : size_(least) { allocate(least, std::max(least, up_to.most), false); }

// Tries the thread's source first, then the page cache, then a private mapping, then the heap.
// Long-lived buffers skip the source, and the two middle choices apply only from kLongLivedBytes
// up. Each branch must set the matching one of source_ and mapped_, because the destructor decides
// from them how to release data_.
void Buffer::allocate(size_t least, size_t most, bool zero) {
  if (most > std::numeric_limits<size_t>::max() - kAlign) throw std::bad_alloc();  // no wrap-around
  if (const size_t limit = buffer_limit_for_tests(); limit && least > limit) throw std::bad_alloc();
  const size_t alloc = rounded(least);
  if (t_source && !t_long_lived && alloc) {
    size_t granted = alloc;
    data_ =
        most > alloc ? t_source->take_up_to(alloc, most / kAlign * kAlign, granted, tag_) : t_source->take(alloc, tag_);
    source_ = t_source;
    // Only a larger grant changes size_; otherwise it keeps the requested size, say 100 bytes,
    // although 128 were taken.
    if (granted > alloc) size_ = granted;
    if (zero) std::memset(data_, 0, alloc);
    return;
  }
  if (alloc >= kLongLivedBytes)
    if (const std::shared_ptr<PageCache>& pages = thread_page_cache()) {
      bool reused = false;
      if (std::byte* p = pages->take_pages(alloc, reused)) {
        data_ = p;
        source_ = pages;
        // Only pages that were used before are cleared here; clearing new ones would touch them
        // all for nothing.
        if (zero && reused) std::memset(data_, 0, alloc);
        return;
      }
    }
  if (t_long_lived && alloc >= kLongLivedBytes) {
    // Fresh pages read as zeros; the heap serves when the system refuses a mapping.
    void* p = mmap(nullptr, alloc, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      data_ = static_cast<std::byte*>(p);
      mapped_ = alloc;
      return;
    }
  }
  // An empty buffer still gets 64 bytes, so data_ is not null and the null test means failure
  // alone.
  data_ = static_cast<std::byte*>(std::aligned_alloc(kAlign, alloc ? alloc : kAlign));
  if (!data_) throw std::bad_alloc();
  if (zero) std::memset(data_, 0, alloc ? alloc : kAlign);
}

Buffer::Buffer(Mapped, std::byte* data, size_t size) : data_(data), size_(size), mapped_(size), file_pages_(true) {
  set_readonly();
}

void Buffer::drop_resident_pages() const {
  // The mapping is read-only, so no changed page can be lost by dropping it.
  if (file_pages_ && mapped_) (void)madvise(data_, mapped_, MADV_DONTNEED);
}

std::shared_ptr<Buffer> Buffer::map_file(int fd, size_t size) {
  // mmap refuses a length of zero, so an empty file becomes an ordinary empty buffer, which is not
  // marked read-only.
  if (size == 0) return std::make_shared<Buffer>(0);
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    // No room left in the address space is an out-of-memory, as the allocators report it.
    if (errno == ENOMEM) throw std::bad_alloc();
    fail("A file of {} bytes cannot be mapped: {}", size, std::strerror(errno));
  }
  return std::shared_ptr<Buffer>(new Buffer(Mapped{}, static_cast<std::byte*>(p), size));
}

Buffer::~Buffer() {
  // source_ is tested first because storage from a source leaves mapped_ at 0 and would otherwise
  // reach std::free.
  if (source_)
    source_->give_back(data_, rounded(size_), tag_);
  else if (mapped_)
    munmap(data_, mapped_);
  else
    std::free(data_);
}

std::byte* Buffer::mutable_data() {
  if (readonly()) fail("assignment destination is read-only");
  return data_;
}

Array::Array() : Array(DType::float32, Shape{0}) {}

Array::Array(DType dtype, Shape shape) : Array(dtype, std::move(shape), NoFill{}) {
  if (nbytes()) std::memset(buffer_->mutable_data(), 0, nbytes());
}

Array::Array(DType dtype, Shape shape, NoFill) : dtype_(dtype), shape_(std::move(shape)) {
  if (!is_array_dtype(dtype_)) throw_unsupported_dtype(dtype_, "array");
  size_ = shape_size(shape_);
  // Keeping the count under an eighth of the int64 range lets it be multiplied by an item size of
  // up to 8 bytes without overflow.
  const int64_t limit = std::numeric_limits<int64_t>::max() / 8;
  if (size_ > limit) fail("shape {} is too large", shape_str(shape_));
  buffer_ = std::make_shared<Buffer>(static_cast<size_t>(size_) * vexa::itemsize(dtype_), false);
}

Array Array::uninitialized(DType dtype, Shape shape) { return Array(dtype, std::move(shape), NoFill{}); }

Array::Array(DType dtype, Shape shape, std::shared_ptr<Buffer> buffer, size_t offset)
    : dtype_(dtype), shape_(std::move(shape)), buffer_(std::move(buffer)), offset_(offset) {
  if (!is_array_dtype(dtype_)) throw_unsupported_dtype(dtype_, "array");
  if (!buffer_) fail("array view of a null buffer");
  size_ = shape_size(shape_);
  // Comparing against a quotient bounds the element count first, so the product below cannot wrap.
  // The next test likewise checks the offset before subtracting it from the buffer size.
  if (static_cast<uint64_t>(size_) > buffer_->size() / vexa::itemsize(dtype_))
    fail("array view of shape {} exceeds a buffer of {} bytes", shape_str(shape_), buffer_->size());
  const size_t need = static_cast<size_t>(size_) * vexa::itemsize(dtype_);
  if (offset_ > buffer_->size() || need > buffer_->size() - offset_)
    fail("array view of {} bytes at offset {} exceeds a buffer of {} bytes", need, offset_, buffer_->size());
}

Array Array::from_bytes(DType dtype, Shape shape, const void* data, size_t nbytes) {
  if (!is_array_dtype(dtype)) throw_unsupported_dtype(dtype, "array");
  // The sizes agree before anything is allocated: a shape of 2^30 elements over a few bytes
  // of data is refused, not allocated.
  const auto count = static_cast<uint64_t>(shape_size(shape));
  const uint64_t item = vexa::itemsize(dtype);
  if (count > std::numeric_limits<uint64_t>::max() / item)
    fail("{} bytes of data for a {} array of shape {} (expected more than 2^64)", nbytes, dtype_name(dtype),
         shape_str(shape));
  if (count * item != nbytes)
    fail("{} bytes of data for a {} array of shape {} (expected {})", nbytes, dtype_name(dtype), shape_str(shape),
         count * item);
  Array a = uninitialized(dtype, std::move(shape));
  if (nbytes) std::memcpy(a.mutable_raw(), data, nbytes);
  return a;
}

int64_t Array::dim(int64_t i) const {
  const int64_t r = ndim();
  const int64_t j = i < 0 ? i + r : i;
  if (j < 0 || j >= r) fail("axis {} is out of range for an array of rank {}", i, r);
  return shape_[static_cast<size_t>(j)];
}

void* Array::mutable_raw() { return buffer_->mutable_data() + offset_; }

void Array::type_mismatch(DType requested) const {
  fail("array of element type {} accessed as {}", dtype_name(dtype_), dtype_name(requested));
}

Array Array::copy() const {
  Array a = uninitialized(dtype_, shape_);
  if (nbytes()) std::memcpy(a.mutable_raw(), raw(), nbytes());
  return a;
}

Array Array::reshape(Shape shape) const {
  int infer = -1;
  Shape known_dims = shape;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) fail("can only specify one unknown dimension");
      infer = static_cast<int>(i);
      known_dims[i] = 1;
    } else if (shape[i] < 0) {
      fail("invalid dimension {} in shape {}", shape[i], shape_str(shape));
    }
  }
  int64_t known;
  try {
    known = shape_size(known_dims);
  } catch (const ValueError&) {
    fail("cannot reshape array of size {} into shape {}", size_, shape_str(shape));
  }
  if (infer >= 0) {
    // With 12 elements and shape (3, -1), known is 3 and the missing dimension becomes 4. A known
    // product of 0 is refused, as it would divide by zero and leave the dimension undetermined.
    if (known == 0 || size_ % known != 0)
      fail("cannot reshape array of size {} into shape {}", size_, shape_str(shape));
    shape[static_cast<size_t>(infer)] = size_ / known;
  }
  if (shape_size(shape) != size_) fail("cannot reshape array of size {} into shape {}", size_, shape_str(shape));
  Array a = *this;
  a.shape_ = std::move(shape);
  return a;
}

Array Array::astype(DType dtype) const {
  Array out = uninitialized(dtype, shape_);
  visit_dtype(dtype_, [&]<class S>() {
    const S* src = data<S>();
    visit_dtype(dtype, [&]<class D>() {
      D* dst = out.mutable_data<D>();
      for (int64_t i = 0; i < size_; ++i) dst[i] = cast_value<D>(src[i]);
    });
  });
  return out;
}

// Elements are compared as bytes, so NaNs with the same bits are equal while 0.0 and -0.0 differ.
bool Array::equals(const Array& other) const {
  return dtype_ == other.dtype_ && shape_ == other.shape_ &&
         (nbytes() == 0 || std::memcmp(raw(), other.raw(), nbytes()) == 0);
}

}  // namespace vexa
