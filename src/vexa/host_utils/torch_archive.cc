/*
 * Checks that the tensors of a TorchScript archive fit the storage records that hold them, without
 * running its pickles. The archive's members are verified first; then a stack machine walks the
 * data and constants pickles, keeping the values a tensor's arguments need and replacing the rest
 * by opaque ones. A persistent id becomes a storage value checked against its record, and a later
 * rebuild call measures its view against that value. Both steps append to one shared list, from
 * which the size of the weights is summed at the end.
 */
#include "vexa/host_utils/torch_archive.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "support/error.h"
#include "support/format.h"

namespace vexa {

namespace {

// Tuples are kept with their items up to this depth and length, enough for a tensor's
// arguments; deeper or longer ones (and every list, dict and object) are kept as opaque values.
constexpr int kMaxTupleDepth = 16;
constexpr size_t kMaxTupleItems = 64;

// item_size turns an element count into bytes, both for the size a storage declares and for how
// far a view reaches.
struct StorageType {
  std::string_view name, dtype;
  uint64_t item_size;
  bool sub_byte = false;  // elements packed below a byte: views are not measured in bytes
};

// Looked up by exact name in storage(); a type that is not listed fails the check instead of
// passing unmeasured.
constexpr StorageType kStorageTypes[] = {
    {"FloatStorage", "float32", 4},
    {"DoubleStorage", "float64", 8},
    {"HalfStorage", "float16", 2},
    {"BFloat16Storage", "bfloat16", 2},
    {"LongStorage", "int64", 8},
    {"IntStorage", "int32", 4},
    {"ShortStorage", "int16", 2},
    {"CharStorage", "int8", 1},
    {"ByteStorage", "uint8", 1},
    {"BoolStorage", "bool", 1},
    {"ComplexHalfStorage", "complex32", 4},
    {"ComplexFloatStorage", "complex64", 8},
    {"ComplexDoubleStorage", "complex128", 16},
    {"QInt8Storage", "qint8", 1},
    {"QUInt8Storage", "quint8", 1},
    {"QInt32Storage", "qint32", 4},
    {"QUInt4x2Storage", "quint4x2", 1, true},
    {"QUInt2x4Storage", "quint2x4", 1, true},
    // Written by later PyTorch releases.
    {"Float8_e5m2Storage", "float8_e5m2", 1},
    {"Float8_e4m3fnStorage", "float8_e4m3fn", 1},
    {"UInt16Storage", "uint16", 2},
    {"UInt32Storage", "uint32", 4},
    {"UInt64Storage", "uint64", 8},
};

struct Payload;

// A value of the pickle machine: what the check needs of it, nothing that runs.
struct PV {
  enum class Kind : uint8_t { none, boolean, integer, floating, text, global, tuple, storage, other };
  // Opaque unless set: other() returns a plain PV, and the resize calls on the stack need a
  // default value too.
  Kind kind = Kind::other;
  // The value of an integer or boolean, 0 for the other kinds.
  int64_t i = 0;
  // Set for text, global, tuple and storage values and null for the rest, so the kind is tested
  // before p is read. Copies made by DUP and the memo share the payload, which is why it is const.
  std::shared_ptr<const Payload> p;
};

struct Payload {
  std::string text;                   // text; a global's "module name"; a storage's record
  std::vector<PV> items;              // a tuple's items
  int depth = 1;                      // a tuple's nesting
  const StorageType* type = nullptr;  // a storage's element type
  uint64_t bytes = 0;                 // the bytes a storage declares
};

PV text_value(std::string s) {
  auto p = std::make_shared<Payload>();
  p->text = std::move(s);
  return {PV::Kind::text, 0, std::move(p)};
}

// Follows Python's way of printing a tuple: one item gives "(3,)", none gives "()".
std::string ints_text(const std::vector<int64_t>& v) {
  std::string s = "(";
  for (size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + std::to_string(v[k]);
  return s + (v.size() == 1 ? ",)" : ")");
}

using Members = std::unordered_map<std::string, const ZipEntry*>;

// Runs a pickle as data: globals are names, calls give opaque values, except the storages
// (persistent ids) and the tensors rebuilt over them, which are checked against their records.
class PickleCheck {
 public:
  // The pickle's text, its entry, the members and the output list are held by reference and must
  // outlive the object; the folder, with its closing slash, is a copy.
  PickleCheck(const std::string& data, const ZipEntry& record, std::string folder, const Members& members,
              std::vector<TorchTensorRecord>& out)
      : d_(data), record_(record), folder_(std::move(folder)), members_(members), out_(out) {}

  // Bytes after STOP are not read, and a pickle without one ends in byte()'s error. op_at_ is set
  // before the opcode is consumed, so messages point at the operation and not at its operands.
  void run() {
    while (true) {
      op_at_ = pos_;
      const uint8_t op = byte();
      if (op == '.') return;  // STOP
      step(op);
    }
  }

 private:
  // For a pickle that is malformed in itself; a storage or view that does not fit its record is
  // reported through fail with where().
  [[noreturn]] void bad(std::string_view why) const {
    fail("member '{}' (at byte {}) is no pickle that PyTorch reads: {} at byte {}", record_.name, record_.local_offset,
         why, op_at_);
  }
  std::string where() const { return fmt::format("'{}' (byte {})", record_.name, op_at_); }

  uint8_t byte() {
    if (pos_ >= d_.size()) bad("it ends before its STOP");
    return static_cast<uint8_t>(d_[pos_++]);
  }
  // Little-endian, built from the last byte down: 2C 01 gives 0x012C, which is 300. The
  // subtraction cannot wrap, as pos_ never passes the end.
  uint64_t le(size_t n) {
    if (d_.size() - pos_ < n) bad("it ends inside an operation");
    uint64_t v = 0;
    for (size_t k = n; k-- > 0;) v = (v << 8) | static_cast<uint8_t>(d_[pos_ + k]);
    pos_ += n;
    return v;
  }
  // The length comes from the pickle and may be close to 2^64, so it is compared with the bytes
  // left; pos_ + n could overflow.
  std::string take(uint64_t n) {
    if (d_.size() - pos_ < n) bad("a length beyond its end");
    std::string s = d_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }
  std::string line() {
    const size_t end = d_.find('\n', pos_);
    if (end == std::string::npos) bad("a line without its end");
    std::string s = d_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return s;
  }
  // The whole line has to be one number: an empty line, "1x" or a value beyond 64 bits is refused.
  uint64_t line_index() {
    const std::string s = line();
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) bad("a memo index that is no number");
    return v;
  }

  // The floor of the current frame: single pops may not go below the last mark. With a mark at 2
  // and three items, one pop succeeds and the next is refused.
  size_t base() const { return marks_.empty() ? 0 : marks_.back(); }
  void push(PV v) { stack_.push_back(std::move(v)); }
  const PV& top() const {
    if (stack_.size() <= base()) bad("an empty stack");
    return stack_.back();
  }
  // Calls top() for its check alone, so back() is not reached on an empty frame.
  PV pop() {
    (void)top();
    PV v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }
  // Returns the items in the order they were pushed; drop_mark then removes the moved-from slots
  // together with the mark.
  std::vector<PV> pop_mark() {
    if (marks_.empty()) bad("no mark");
    std::vector<PV> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(marks_.back())),
                          std::make_move_iterator(stack_.end()));
    drop_mark();
    return items;
  }
  // The items since the last mark, and the mark, dropped (a list's millions of entries are
  // never copied).
  void drop_mark() {
    if (marks_.empty()) bad("no mark");
    stack_.resize(marks_.back());
    marks_.pop_back();
  }
  static PV other() { return {}; }

  // The depth is one more than that of the deepest tuple inside: (1, 2) has 1, ((1, 2), 3) has 2.
  // Past either limit the result is opaque, and a storage or tensor that needs the items is
  // refused later. The depth limit also bounds the recursion when nested payloads are freed.
  PV tuple(std::vector<PV> items) const {
    int depth = 1;
    for (const PV& v : items)
      if (v.kind == PV::Kind::tuple) depth = std::max(depth, v.p->depth + 1);
    if (depth > kMaxTupleDepth || items.size() > kMaxTupleItems) return other();
    auto p = std::make_shared<Payload>();
    p->items = std::move(items);
    p->depth = depth;
    return {PV::Kind::tuple, 0, std::move(p)};
  }
  // Counts from base(), so an operation for two items fails with one item above the mark, even
  // when more lie below it.
  void tuple_of(size_t n) {
    if (stack_.size() - base() < n) bad("an empty stack");
    std::vector<PV> items(std::make_move_iterator(stack_.end() - static_cast<std::ptrdiff_t>(n)),
                          std::make_move_iterator(stack_.end()));
    stack_.resize(stack_.size() - n);
    push(tuple(std::move(items)));
  }
  // Text pickles write booleans as "01" and "00", so these are tested before the number. Text that
  // is no int64 becomes opaque, which is refused where a count or offset is needed.
  void integer_line(const std::string& text) {
    if (text == "01" || text == "00") return push({PV::Kind::boolean, text == "01", nullptr});
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    push(ec == std::errc() && end == text.data() + text.size() ? PV{PV::Kind::integer, v, nullptr} : other());
  }
  void long_bytes(uint64_t n) {
    // Taken even when the value is too wide to keep, so that the next opcode is read from the
    // right place.
    const std::string b = take(n);
    if (n > 8) return push(other());  // beyond 64 bits
    uint64_t v = 0;
    for (size_t k = b.size(); k-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[k]);
    // Extends the sign: the single byte FF gives 0xFF, its top bit is set, and the bits from 8 up
    // are filled to make -1. Eight bytes already hold their sign, and a shift by 64 would be
    // undefined; no bytes mean 0, and back() is not called then.
    if (n > 0 && n < 8 && (static_cast<uint8_t>(b.back()) & 0x80)) v |= ~uint64_t{0} << (8 * n);
    push({PV::Kind::integer, static_cast<int64_t>(v), nullptr});
  }
  // Joined by one space, the form that storage() and reduce() compare with, as in "torch
  // FloatStorage".
  void global(std::string module, std::string name) {
    auto p = std::make_shared<Payload>();
    p->text = std::move(module) + " " + std::move(name);
    push({PV::Kind::global, 0, std::move(p)});
  }
  // Stores a copy and leaves the value on the stack; an index used again replaces its entry. Lists
  // and dicts are opaque, so what is added to them later need not reach the copy.
  void memo_put(uint64_t index) { memo_.insert_or_assign(index, top()); }
  void memo_get(uint64_t index) {
    const auto it = memo_.find(index);
    if (it == memo_.end()) bad(fmt::format("no memo entry {}", index));
    push(it->second);
  }

  static bool is_text(const PV& v) { return v.kind == PV::Kind::text; }

  // ('storage', torch.<Type>Storage, key, location, numel): the record folder/key holds the
  // numel elements the storage is made of (PyTorch takes the record's bytes as that many).
  PV storage(const PV& pid) {
    // The order of these tests matters, since a payload exists for some kinds only. Items after
    // the fifth are ignored.
    if (pid.kind != PV::Kind::tuple || pid.p->items.size() < 5 || !is_text(pid.p->items[0]) ||
        pid.p->items[0].p->text != "storage")
      bad("a persistent id that is no storage");
    const std::vector<PV>& a = pid.p->items;
    const StorageType* type = nullptr;
    // The prefix tested here is the six characters that substr(6) cuts off before the lookup.
    if (a[1].kind == PV::Kind::global && a[1].p->text.starts_with("torch "))
      for (const StorageType& t : kStorageTypes)
        if (a[1].p->text.substr(6) == t.name) type = &t;
    if (!type)
      bad(a[1].kind == PV::Kind::global ? fmt::format("the unknown storage type '{}'", a[1].p->text)
                                        : std::string("a storage of no type"));
    if (!is_text(a[2]) || a[4].kind != PV::Kind::integer || a[4].i < 0)
      bad("a storage without its key or element count");
    const std::string rec = folder_ + a[2].p->text;
    uint64_t bytes = 0;
    // Without the overflow test, 2^61 int64 elements would make 2^64 bytes, wrap to 0 and pass as
    // an empty storage.
    if (__builtin_mul_overflow(static_cast<uint64_t>(a[4].i), type->item_size, &bytes))
      fail("{} declares {} {} elements of the storage record '{}', more than any file holds", where(), a[4].i,
           type->dtype, rec);
    uint64_t present = 0;
    if (bytes > 0) {  // an empty storage reads no record
      const auto it = members_.find(rec);
      if (it == members_.end()) fail("{} names the storage record '{}', which the archive does not hold", where(), rec);
      present = it->second->size;
      // A record larger than declared is accepted. Both sizes are kept: views are held to the
      // declared bytes, while torch_weights_size adds up the present ones.
      if (present < bytes)
        fail("member '{}' (at byte {}) holds {} bytes, but {} declares {} {} elements of it ({} bytes)", rec,
             it->second->local_offset, present, where(), a[4].i, type->dtype, bytes);
    }
    // The closing true sets this entry apart from tensor()'s. A storage named for several tensors
    // is listed each time and counted once in torch_weights_size.
    out_.push_back({rec, std::string(type->dtype), bytes, present, true});
    auto p = std::make_shared<Payload>();
    p->text = rec;
    p->type = type;
    p->bytes = bytes;
    return {PV::Kind::storage, 0, std::move(p)};
  }

  // Negative values are refused, so tensor() can cast sizes and strides to unsigned without
  // changing them.
  std::vector<int64_t> ints_of(const PV& v, std::string_view what) const {
    if (v.kind != PV::Kind::tuple) bad(fmt::format("a tensor whose {} is no tuple", what));
    std::vector<int64_t> out;
    for (const PV& e : v.p->items) {
      if (e.kind != PV::Kind::integer || e.i < 0)
        bad(fmt::format("a tensor whose {} holds no count of elements", what));
      out.push_back(e.i);
    }
    return out;
  }

  // _rebuild_tensor_v2(storage, offset, size, stride, ...) and its kin: the view's last element
  // lies within the storage.
  void tensor(const PV& args) {
    // The storage kind can only come from storage(), so its type is set and its record has been
    // checked. Arguments after the fourth are not looked at.
    if (args.kind != PV::Kind::tuple || args.p->items.size() < 4 || args.p->items[0].kind != PV::Kind::storage ||
        args.p->items[1].kind != PV::Kind::integer || args.p->items[1].i < 0)
      bad("a tensor without its storage, offset, size and stride");
    const Payload& st = *args.p->items[0].p;
    const int64_t offset = args.p->items[1].i;
    const std::vector<int64_t> size = ints_of(args.p->items[2], "size"), stride = ints_of(args.p->items[3], "stride");
    if (size.size() != stride.size()) bad("a tensor whose size and stride differ in length");
    // Such a view is not listed either; its storage already has an entry.
    if (st.type->sub_byte) return;
    // last becomes the index of the furthest element: the offset plus (size - 1) * stride for each
    // axis. Shape (2, 3), strides (3, 1) and offset 4 give 4 + 3 + 2 = 9, so 10 elements are
    // needed, 40 bytes of float32.
    uint64_t last = static_cast<uint64_t>(offset), needed = 0;
    bool empty = false, overflow = false;
    for (size_t k = 0; k < size.size(); ++k) {
      // One axis of size 0 leaves no element to read, so the bounds are not tested, whatever the
      // offset and strides say.
      if (size[k] == 0) empty = true;
      uint64_t step = 0;
      // Once set, overflow stays set and skips the remaining arithmetic. The max keeps a size of 0
      // from turning into a huge unsigned factor.
      overflow = overflow ||
                 __builtin_mul_overflow(static_cast<uint64_t>(std::max<int64_t>(size[k] - 1, 0)),
                                        static_cast<uint64_t>(stride[k]), &step) ||
                 __builtin_add_overflow(last, step, &last);
    }
    // Turns the index of the last element into a count before the bytes are worked out: index 0
    // alone still needs one element.
    if (!empty)
      overflow = overflow || __builtin_add_overflow(last, uint64_t{1}, &last) ||
                 __builtin_mul_overflow(last, st.type->item_size, &needed);
    if (!empty && (overflow || needed > st.bytes))
      fail(
          "the tensor at {} reads {} bytes of the storage record '{}' ({}, shape {}, strides {}, offset {}), "
          "which holds {}",
          where(), overflow ? std::string("more than 2^64") : std::to_string(needed), st.text, st.type->dtype,
          ints_text(size), ints_text(stride), offset, st.bytes);
    // The fourth value is the size the storage declares, where storage() gives the size of the
    // record itself.
    out_.push_back({st.text, std::string(st.type->dtype), empty ? 0 : needed, st.bytes});
  }

  // The arguments lie above the callable, and the two declarations are evaluated from left to
  // right, so args is popped first. The result is opaque for each callable, the rebuilt tensors
  // included.
  void reduce() {
    const PV args = pop(), callable = pop();
    if (callable.kind == PV::Kind::global) {
      const std::string& f = callable.p->text;
      if (f == "torch._utils _rebuild_tensor_v2" || f == "torch._utils _rebuild_tensor" ||
          f == "torch._utils _rebuild_qtensor")
        tensor(args);
    }
    push(other());
  }

  // Applies one operation to the stack, the marks and the memo. Operands are consumed even when
  // their value is not needed, because the next opcode starts right behind them. A container is
  // one opaque value: storages and tensors inside it were checked when they were pushed, so its
  // items can be dropped.
  void step(uint8_t op) {
    switch (op) {
      case 0x80:  // PROTO
        if (byte() > 5) bad("an unknown protocol");
        return;
      // The frame's length is skipped and its content read as ordinary operations.
      case 0x95: (void)le(8); return;  // FRAME
      // A mark is the stack's height, the index at which the next item will lie.
      case '(': marks_.push_back(stack_.size()); return;
      // With nothing above the last mark, POP takes the mark itself, as Python's unpickler does.
      case '0':  // POP
        if (stack_.size() > base())
          stack_.pop_back();
        else
          drop_mark();
        return;
      case '1': drop_mark(); return;  // POP_MARK
      // push takes its argument by value, so the copy is made before the vector can reallocate
      // under the reference.
      case '2': push(top()); return;  // DUP
      case 'N': return push({PV::Kind::none, 0, nullptr});
      case 0x88: return push({PV::Kind::boolean, 1, nullptr});
      case 0x89: return push({PV::Kind::boolean, 0, nullptr});
      // Signed, unlike the one- and two-byte forms that follow: FF FF FF FF passes through int32_t
      // to become -1.
      case 'J': return push({PV::Kind::integer, static_cast<int32_t>(le(4)), nullptr});
      case 'K': return push({PV::Kind::integer, static_cast<int64_t>(le(1)), nullptr});
      case 'M': return push({PV::Kind::integer, static_cast<int64_t>(le(2)), nullptr});
      case 0x8a: return long_bytes(le(1));  // LONG1
      case 0x8b: return long_bytes(le(4));  // LONG4
      case 'I': return integer_line(line());
      // A long in text form may end in L, as in "12L", which the number parser would not accept.
      case 'L': {
        std::string s = line();
        if (!s.empty() && s.back() == 'L') s.pop_back();
        return integer_line(s);
      }
      case 'G': (void)le(8); return push({PV::Kind::floating});  // BINFLOAT (its value is not needed)
      case 'F': (void)line(); return push({PV::Kind::floating});
      case 'X': return push(text_value(take(le(4))));   // BINUNICODE
      case 0x8c: return push(text_value(take(le(1))));  // SHORT_BINUNICODE
      case 0x8d: return push(text_value(take(le(8))));  // BINUNICODE8
      // Byte strings become text like any other, so a storage key or a global's name may come in
      // this form.
      case 'T': return push(text_value(take(le(4))));   // BINSTRING
      case 'U': return push(text_value(take(le(1))));   // SHORT_BINSTRING
      case 'B': return push(text_value(take(le(4))));   // BINBYTES
      case 'C': return push(text_value(take(le(1))));   // SHORT_BINBYTES
      case 0x8e:
      case 0x96: return push(text_value(take(le(8))));  // BINBYTES8, BYTEARRAY8
      case 'V': return push(text_value(line()));        // UNICODE (escapes kept)
      case 'S': {                                       // STRING, quoted
        std::string s = line();
        if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front())
          s = s.substr(1, s.size() - 2);
        return push(text_value(std::move(s)));
      }
      case ')': return push(tuple({}));
      case 't':  // TUPLE; one too long to be kept is dropped uncopied
        if (!marks_.empty() && stack_.size() - marks_.back() > kMaxTupleItems) {
          drop_mark();
          return push(other());
        }
        return push(tuple(pop_mark()));
      case 0x85: return tuple_of(1);
      case 0x86: return tuple_of(2);
      case 0x87: return tuple_of(3);
      case ']':
      case '}':
      case 0x8f: return push(other());  // EMPTY_LIST, EMPTY_DICT, EMPTY_SET
      case 'l':
      case 'd':
      case 0x91: drop_mark(); return push(other());  // LIST, DICT, FROZENSET
      // The container stays on the stack; top() only checks that it is there.
      case 'a':
        (void)pop();
        (void)top();
        return;  // APPEND
      case 's':
        (void)pop();
        (void)pop();
        (void)top();
        return;  // SETITEM
      // The mark is dropped first because the container lies below it, where top() could not reach
      // it.
      case 'e':
      case 'u':
      case 0x90:
        drop_mark();
        (void)top();
        return;    // APPENDS, SETITEMS, ADDITEMS
      case 'c': {  // GLOBAL
        // Read in a statement of its own: the order in which a call's arguments are evaluated is
        // not fixed, and the module's line comes first.
        std::string module = line();
        return global(std::move(module), line());
      }
      case 0x93: {  // STACK_GLOBAL
        const PV name = pop(), module = pop();
        if (!is_text(name) || !is_text(module)) bad("a global whose name is no text");
        return global(module.p->text, name.p->text);
      }
      case 'i':
        (void)line();
        (void)line();
        drop_mark();
        return push(other());                       // INST
      case 'o': drop_mark(); return push(other());  // OBJ
      case 0x81:
        (void)pop();
        (void)pop();
        return push(other());  // NEWOBJ
      case 0x92:
        (void)pop();
        (void)pop();
        (void)pop();
        return push(other());  // NEWOBJ_EX
      case 'R': return reduce();
      case 'b':
        (void)pop();
        (void)top();
        return;  // BUILD
      case 'p': return memo_put(line_index());
      case 'q': return memo_put(le(1));
      case 'r': return memo_put(le(4));
      // Carries no index of its own; the number of entries serves as one, so the first gets 0 and
      // the second 1.
      case 0x94: return memo_put(memo_.size());  // MEMOIZE
      case 'g': return memo_get(line_index());
      case 'h': return memo_get(le(1));
      case 'j': return memo_get(le(4));
      case 'Q': return push(storage(pop()));  // BINPERSID
      // This form gives the id as a line of text, which cannot hold the tuple storage() needs.
      case 'P': bad("a persistent id that is no storage");
      // An extension code stands for an entry of a registry outside the pickle, so its value stays
      // opaque.
      case 0x82: (void)le(1); return push(other());  // EXT1
      case 0x83: (void)le(2); return push(other());
      case 0x84: (void)le(4); return push(other());
      case 0x97:
      case 0x98: bad("an out-of-band buffer");
      default: bad(fmt::format("the unknown operation 0x{:02x}", op));
    }
  }

  const std::string& d_;
  const ZipEntry& record_;
  const std::string folder_;
  const Members& members_;
  std::vector<TorchTensorRecord>& out_;
  size_t pos_ = 0, op_at_ = 0;
  std::vector<PV> stack_;
  // Heights that never decrease from first to last and never exceed the stack's, so the resize in
  // drop_mark can only shrink it.
  std::vector<size_t> marks_;
  // A map because the index comes from the pickle: a vector sized by a 64-bit index could ask for
  // any amount of memory.
  std::unordered_map<uint64_t, PV> memo_;
};

}  // namespace

// The first fault throws. An archive without members, or whose first member lies in no folder,
// gives an empty list after its members are verified.
std::vector<TorchTensorRecord> check_torchscript_archive(ZipReader& zip) {
  Members members;
  // Pickles and storage records are looked up by name, which therefore has to lead to one member.
  for (const ZipEntry& e : zip.entries())
    if (!members.emplace(e.name, &e).second) fail("it holds two members named '{}'", e.name);
  for (const ZipEntry& e : zip.entries()) zip.verify(e);
  std::vector<TorchTensorRecord> out;
  if (zip.entries().empty()) return out;
  // PyTorch reads the records below the first member's top folder (none: it refuses the file).
  const std::string& first = zip.entries().front().name;
  const size_t slash = first.find('/');
  if (slash == std::string::npos) return out;
  // The slash is kept: a first member "m/version" gives the root "m/", the pickle "m/data.pkl"
  // and, for the storage key 0, the record "m/data/0".
  const std::string root = first.substr(0, slash + 1);
  // Either pickle may be absent and is then skipped; the entries of both go into the same list,
  // data first.
  for (const std::string_view stem : {"data", "constants"}) {
    const auto it = members.find(root + std::string(stem) + ".pkl");
    if (it == members.end()) continue;
    // A module's attributes are pickled beside its structure (an attribute may hold a table of
    // millions of entries), their tensors' data in records of their own: the pickle is at most
    // as large as its file, the form PyTorch writes.
    const ZipEntry& entry = *it->second;
    // Thrown as a type of its own, so a caller can tell this case from the other faults.
    if (entry.size > zip.file_size())
      throw TorchPickleBeyondFile(fmt::format(
          "its pickle '{}' (at byte {}) inflates to {} bytes, more than the {} bytes of the whole file (PyTorch "
          "writes its pickles uncompressed)",
          entry.name, entry.local_offset, entry.size, zip.file_size()));
    const std::string pickle = zip.read(entry, zip.file_size());
    PickleCheck(pickle, *it->second, root + std::string(stem) + "/", members, out).run();
  }
  return out;
}

// No value means that no storage was listed, which differs from storages that hold 0 bytes.
std::optional<TorchWeightsSize> torch_weights_size(const std::vector<TorchTensorRecord>& records) {
  std::optional<TorchWeightsSize> out;
  // Views into the records' own strings, which outlive the set.
  std::unordered_set<std::string_view> counted;
  for (const TorchTensorRecord& r : records) {
    // The storage test comes first, so a tensor's entry does not mark its record as counted.
    if (!r.storage || !counted.insert(r.record).second) continue;
    if (!out) out.emplace();
    out->bytes += r.present;  // PyTorch reads the whole record
    // The second test lets the first storage in even at 0 bytes; among equal sizes the earliest
    // stays.
    if (r.present > out->largest.present || out->largest.record.empty()) out->largest = r;
  }
  return out;
}

}  // namespace vexa
