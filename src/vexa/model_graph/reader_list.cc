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

ReaderList::ReaderList(const ReaderList& o) {
  items_.reserve(o.live_);
  for (auto* n : o) items_.push_back(n);
  live_ = items_.size();
  if (live_ > kSearched) index_all();
}

ReaderList::ReaderList(ReaderList&& o) noexcept
    : items_(std::move(o.items_)), live_(std::exchange(o.live_, 0)), at_(std::move(o.at_)) {}

ReaderList& ReaderList::operator=(const ReaderList& o) {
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
  if (items_.size() == live_) return items_[i];
  for (auto* n : *this)
    if (i-- == 0) return n;
  return nullptr;
}

void ReaderList::index_all() {
  at_ = std::make_unique<Positions>();
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i]) (*at_)[items_[i]].push_back(static_cast<uint32_t>(i));
}

void NodePtrs::reserve(size_t n) {
  if (n <= cap_) return;
  if (n > UINT32_MAX) fail("A value has too many readers ({})!", n);
  auto* grown = new onnx::NodeProto*[n];
  std::copy(data(), data() + size_, grown);
  if (cap_ > kInline) delete[] heap_;
  heap_ = grown;
  cap_ = static_cast<uint32_t>(n);
}

void ReaderList::close_holes() {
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

void ReaderList::push_back(onnx::NodeProto* n) {
  if (!n) return;
  items_.push_back(n);
  ++live_;
  if (at_)
    (*at_)[n].push_back(static_cast<uint32_t>(items_.size() - 1));
  else if (live_ > kSearched)
    index_all();
}

bool ReaderList::drop(const onnx::NodeProto* n) {
  if (!at_) {
    auto it = std::find(items_.begin(), items_.end(), n);
    if (it == items_.end() || !n) return false;
    items_.erase(it);
    --live_;
    return true;
  }
  auto it = at_->find(n);
  if (it == at_->end()) return false;
  items_[it->second.front()] = nullptr;
  it->second.erase(it->second.begin());
  if (it->second.empty()) at_->erase(it);
  --live_;
  if (items_.size() - live_ > std::max(live_, kSearched)) close_holes();
  return true;
}

size_t ReaderList::drop_all(const onnx::NodeProto* n) {
  size_t k = 0;
  while (drop(n)) ++k;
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
  std::vector<uint32_t> moved = std::move(it->second);
  at_->erase(it);
  for (uint32_t p : moved) items_[p] = to;
  std::vector<uint32_t>& mine = (*at_)[to];
  std::vector<uint32_t> merged;
  merged.reserve(mine.size() + moved.size());
  std::merge(mine.begin(), mine.end(), moved.begin(), moved.end(), std::back_inserter(merged));
  mine = std::move(merged);
}

}  // namespace vexa
