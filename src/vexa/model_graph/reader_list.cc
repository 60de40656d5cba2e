// The reader list of an Operand record.
#include <algorithm>
#include <iterator>
#include <utility>

#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

namespace {
// Lists up to this long are searched; longer ones keep a position table.
constexpr size_t kSearched = 16;
}  // namespace

ReaderList::ReaderList(std::initializer_list<onnx::NodeProto*> nodes) {
  for (auto* n : nodes) push_back(n);
}

// Copies live entries only, so the copy has no holes. Positions can differ from the source's,
// which is why the table is built anew and not copied.
ReaderList::ReaderList(const ReaderList& o) {
  items_.reserve(o.live_);
  for (auto* n : o) items_.push_back(n);
  live_ = items_.size();
  if (live_ > kSearched) index_all();
}

ReaderList::ReaderList(ReaderList&& o) noexcept
    : items_(std::move(o.items_)), live_(std::exchange(o.live_, 0)), at_(std::move(o.at_)) {}

ReaderList& ReaderList::operator=(const ReaderList& o) {
  // The copy is made in full before anything here changes, so a failed allocation leaves this list
  // intact.
  if (this != &o) *this = ReaderList(o);
  return *this;
}

ReaderList& ReaderList::operator=(ReaderList&& o) noexcept {
  if (this != &o) {
    items_ = std::move(o.items_);
    live_ = std::exchange(o.live_, 0);
    at_ = std::move(o.at_);
  }
  return *this;
}

ReaderList::~ReaderList() = default;

onnx::NodeProto* ReaderList::operator[](size_t i) const {
  // Without holes the index is direct and unchecked; with holes the live entries are counted off,
  // and only then does an index past the end give null.
  if (items_.size() == live_) return items_[i];
  for (auto* n : *this)
    if (i-- == 0) return n;
  return nullptr;
}

void ReaderList::index_all() {
  at_ = std::make_unique<Positions>();
  // Each node's positions come out ascending. drop relies on this to remove the earliest entry,
  // and replace to merge two lists.
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i]) (*at_)[items_[i]].at.push_back(static_cast<uint32_t>(i));
}

void NodePtrs::reserve(size_t n) {
  if (n <= cap_) return;
  if (n > UINT32_MAX) fail("A value has too many readers ({})!", n);
  auto* grown = new onnx::NodeProto*[n];
  // The entries are copied out before heap_ is overwritten, and the old cap_ tells whether the
  // previous storage was a heap block to free.
  std::copy(data(), data() + size_, grown);
  if (cap_ > kInline) delete[] heap_;
  heap_ = grown;
  cap_ = static_cast<uint32_t>(n);
}

void ReaderList::close_holes() {
  // Keeps the order of the live entries but shifts their positions, so the old table is useless
  // afterwards.
  items_.resize_down(static_cast<size_t>(std::remove(items_.begin(), items_.end(), nullptr) - items_.begin()));
  if (live_ > kSearched)
    index_all();
  else
    at_.reset();
}

void ReaderList::clear() {
  items_.clear();
  live_ = 0;
  at_.reset();
}

void ReaderList::drop_holes_if_many() {
  // With 10 live entries the 17th hole triggers the clean-up, with 100 the 101st, which spreads
  // its cost over many removals.
  if (items_.size() - live_ > std::max(live_, kSearched)) close_holes();
}

void ReaderList::push_back(onnx::NodeProto* n) {
  // Null marks a hole in the list, so it can't be stored as a reader.
  if (!n) return;
  items_.push_back(n);
  ++live_;
  if (at_)
    (*at_)[n].at.push_back(static_cast<uint32_t>(items_.size() - 1));
  else if (live_ > kSearched)
    index_all();
}

bool ReaderList::drop(const onnx::NodeProto* n) {
  if (!at_) {
    // Holes arise only while a table exists, so here the entry is erased outright.
    auto it = std::find(items_.begin(), items_.end(), n);
    if (it == items_.end() || !n) return false;
    items_.erase(it);
    --live_;
    return true;
  }
  auto it = at_->find(n);
  if (it == at_->end()) return false;
  Places& places = it->second;
  items_[places.at[places.head++]] = nullptr;
  if (places.size() == 0) {
    at_->erase(it);
  } else if (places.head > kSearched && places.head * 2 > places.at.size()) {
    places.at.erase(places.at.begin(), places.at.begin() + static_cast<std::ptrdiff_t>(places.head));
    places.head = 0;
  }
  --live_;
  // This may rebuild the table, so `places` must not be used after it; live_ has to be up to date
  // before it.
  drop_holes_if_many();
  return true;
}

size_t ReaderList::drop_all(const onnx::NodeProto* n) {
  if (!at_) {
    size_t k = 0;
    while (drop(n)) ++k;
    return k;
  }
  auto it = at_->find(n);
  if (it == at_->end()) return 0;
  const Places& places = it->second;
  // Read before the erase below, which destroys the entry `places` refers to.
  const size_t k = places.size();
  for (size_t i = places.head; i < places.at.size(); ++i) items_[places.at[i]] = nullptr;
  at_->erase(it);
  live_ -= k;
  drop_holes_if_many();
  return k;
}

void ReaderList::replace(const onnx::NodeProto* from, onnx::NodeProto* to) {
  if (from == to || !from) return;
  if (!to) {
    drop_all(from);
    return;
  }
  if (!at_) {
    std::replace(items_.begin(), items_.end(), const_cast<onnx::NodeProto*>(from), to);
    return;
  }
  auto it = at_->find(from);
  if (it == at_->end()) return;
  // Taken out and erased before the entry of `to` is looked up, as that insertion may invalidate
  // `it`.
  const Places moved = std::move(it->second);
  at_->erase(it);
  const auto moved_from = moved.at.begin() + static_cast<std::ptrdiff_t>(moved.head);
  for (auto p = moved_from; p != moved.at.end(); ++p) items_[*p] = to;
  Places& mine = (*at_)[to];
  std::vector<uint32_t> merged;
  merged.reserve(mine.size() + moved.size());
  // Both runs are ascending, and the merge keeps them so: [2, 9] and [4, 7] become [2, 4, 7, 9].
  // live_ stays the same, since entries only change owner.
  std::merge(mine.at.begin() + static_cast<std::ptrdiff_t>(mine.head), mine.at.end(), moved_from, moved.at.end(),
             std::back_inserter(merged));
  mine = {std::move(merged), 0};
}

}  // namespace vexa
