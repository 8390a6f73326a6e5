// The decoder reads items in stream order and keeps the expected value of
// every item still to come on a stack (the walk's order). Items are not
// checked one by one: their checks are collected and run together, so that
// the chunks of several groups and the parents inside them go through the
// wide kernels in full passes. Checks run in stream order at every flush (at
// the latest before feed() returns, since items read in place point into the
// caller's buffer), and nothing is handed on before every check up to it
// passed.
//
// An item that does not lie whole in one feed is gathered in buffer_ (see
// append_split for full groups).
#include <cstring>

#include "base/diag.hpp"
#include "verified/stream.hpp"

namespace zof::verified {
namespace {

using blake3::Hash;
using blake3::kChunkLen;

// Groups per flush: one full pass of the widest kernel over their chunks.
constexpr std::size_t kGroupsPerFlush = 16;

Error parent_mismatch(const Node& node) {
  return Error(str_cat("verified stream: the parent over chunk groups ", node.start, "..", node.end,
                       " does not match its hash"));
}

Error group_mismatch(std::uint64_t group) {
  return Error(str_cat("verified stream: chunk group ", group, " does not match its hash"));
}

}  // namespace

Decoder::Decoder(Hash root, ChunkRanges requested, std::optional<std::uint64_t> known_size)
    : root_(root), requested_(std::move(requested)), known_size_(known_size), split_cvs_(kChunksPerGroup) {}

std::optional<std::uint64_t> Decoder::stated_size() const {
  if (header_len_ < kSizeLen) return std::nullopt;
  return size_;
}

Status Decoder::fail(Error e) {
  checks_.clear();
  leaf_checks_ = 0;
  error_ = std::move(e);
  return *error_;
}

Status Decoder::start(const ItemSink& sink) {
  size_ = 0;
  for (std::size_t i = 0; i < kSizeLen; ++i) size_ |= std::uint64_t{header_[i]} << (8 * i);
  if (known_size_ && *known_size_ != size_) {
    return fail(Error(str_cat("the stream states a size of ", size_, " bytes, but the blob has ",
                              *known_size_)));
  }
  groups_ = group_count(size_);
  walk_.emplace(size_, effective_ranges(size_, requested_));
  expected_.push_back(root_);
  buffer_.reserve(kGroupLen);
  if (known_size_) {
    size_proven_ = true;
    if (auto s = sink(SizeItem{size_}); !s.ok()) return fail(std::move(s).error());
  }
  advance();
  return ok();
}

void Decoder::advance() {
  step_ = walk_->next();
  if (!step_) done_ = true;
}

Status Decoder::hand_on_leaf(std::uint64_t group, std::uint64_t offset, ByteSpan data,
                             const ItemSink& sink) {
  for (const ParentItem& p : pending_) {
    if (auto s = sink(p); !s.ok()) return fail(std::move(s).error());
  }
  pending_.clear();
  if (group == groups_ - 1 && !size_proven_) {
    size_proven_ = true;
    if (auto s = sink(SizeItem{size_}); !s.ok()) return fail(std::move(s).error());
  }
  if (auto s = sink(LeafItem{group, offset, data}); !s.ok()) return fail(std::move(s).error());
  return ok();
}

// Reads one whole item. The expected values of a parent's children go on
// the stack at once; whether the parent itself matches is checked by the
// next flush, before anything behind it is handed on.
void Decoder::take(ByteSpan bytes, bool split) {
  const TreeWalk::Step& step = *step_;
  Check check{};
  check.expected = expected_.back();
  expected_.pop_back();
  if (!step.is_leaf) {
    check.is_root = step.node.start == 0 && step.node.end == groups_;
    check.parent.node = step.node;
    std::memcpy(check.parent.left.data(), bytes.data(), 32);
    std::memcpy(check.parent.right.data(), bytes.data() + 32, 32);
    if (step.visit_right) expected_.push_back(check.parent.right);
    if (step.visit_left) expected_.push_back(check.parent.left);
  } else {
    check.is_leaf = true;
    check.split = split;
    check.group = step.group;
    check.offset = step.offset;
    check.data = bytes;
    ++leaf_checks_;
  }
  advance();
  checks_.push_back(check);
}

// Adds the next bytes of a full group to buffer_. The piece that completes
// the group is hashed in place before it is copied (from cache, then): all
// sixteen chunks go through the kernel in one pass, those that came earlier
// from the buffer. Hashing earlier pieces right away would split the group
// over two passes, which costs more than the copy saves.
void Decoder::append_split(ByteSpan bytes) {
  const std::size_t have = buffer_.size();
  if (have + bytes.size() < kGroupLen) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return;
  }
  const std::size_t straddling = have / kChunkLen;  // first chunk not whole in buffer_
  std::size_t copied = 0;
  if (have % kChunkLen != 0) {
    copied = (straddling + 1) * kChunkLen - have;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(copied));
  }
  const std::uint8_t* chunks[kChunksPerGroup];
  for (std::size_t j = 0; j < kChunksPerGroup; ++j) {
    chunks[j] = j * kChunkLen < buffer_.size() ? buffer_.data() + j * kChunkLen
                                               : bytes.data() + (j * kChunkLen - have);
  }
  blake3::chunk_cvs(chunks, step_->group * kChunksPerGroup, split_cvs_);
  buffer_.insert(buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(copied), bytes.end());
}

Status Decoder::flush(const ItemSink& sink) {
  if (checks_.empty()) return ok();
  // All values first, in as few wide passes as possible: the parents'...
  scratch_a_.clear();
  for (const Check& c : checks_) {
    if (!c.is_leaf && !c.is_root) {
      scratch_a_.push_back(c.parent.left);
      scratch_a_.push_back(c.parent.right);
    }
  }
  parent_values_.resize(scratch_a_.size() / 2);
  blake3::parent_cvs(scratch_a_, parent_values_);
  // ...and the full groups': their chunks' values side by side, then the
  // levels above them for all groups at once.
  std::size_t full = 0;
  for (const Check& c : checks_) full += c.is_leaf && groups_ > 1 && c.data.size() == kGroupLen;
  scratch_a_.resize(full * kChunksPerGroup);
  scratch_b_.resize(full * kChunksPerGroup / 2);
  std::size_t slot = 0;
  for (const Check& c : checks_) {
    if (!(c.is_leaf && groups_ > 1 && c.data.size() == kGroupLen)) continue;
    std::span<Hash> out(scratch_a_.data() + slot * kChunksPerGroup, kChunksPerGroup);
    if (c.split) {
      std::copy(split_cvs_.begin(), split_cvs_.end(), out.begin());
    } else {
      blake3::subtree_cvs(c.data, c.group * kChunksPerGroup, 0, out);
    }
    ++slot;
  }
  Hash* cur = scratch_a_.data();
  Hash* next = scratch_b_.data();
  for (std::size_t count = full * kChunksPerGroup; count > full; count /= 2) {
    blake3::parent_cvs({cur, count}, {next, count / 2});
    std::swap(cur, next);
  }

  // ...then the checks in stream order.
  std::size_t next_parent = 0, next_group = 0;
  for (const Check& c : checks_) {
    if (!c.is_leaf) {
      const Hash got = c.is_root ? blake3::parent_root(c.parent.left, c.parent.right)
                                 : parent_values_[next_parent++];
      if (got != c.expected) return fail(parent_mismatch(c.parent.node));
      pending_.push_back(c.parent);
      continue;
    }
    Hash got;
    if (groups_ == 1) {
      got = blake3::hash(c.data);
    } else if (c.data.size() == kGroupLen) {
      got = cur[next_group++];
    } else {
      got = blake3::subtree_cv(c.data, c.group * kChunksPerGroup);
    }
    if (got != c.expected) return fail(group_mismatch(c.group));
    ZOF_CHECK(hand_on_leaf(c.group, c.offset, c.data, sink));
  }
  checks_.clear();
  leaf_checks_ = 0;
  if (buffer_checked_later_) {
    buffer_.clear();
    buffer_checked_later_ = false;
  }
  return ok();
}

Status Decoder::feed(ByteSpan data, const ItemSink& sink) {
  if (error_) return *error_;
  while (true) {
    if (header_len_ < kSizeLen) {
      const std::size_t n = std::min(kSizeLen - header_len_, data.size());
      if (n > 0) std::memcpy(header_ + header_len_, data.data(), n);
      header_len_ += n;
      data = data.subspan(n);
      if (header_len_ < kSizeLen) return ok();
      ZOF_CHECK(start(sink));
      continue;
    }
    if (done_) {
      ZOF_CHECK(flush(sink));
      if (!data.empty()) return fail(Error("verified stream: unexpected bytes after the end"));
      return ok();
    }
    const std::size_t need = step_->is_leaf ? static_cast<std::size_t>(step_->len) : kPairLen;
    const bool gathering = !buffer_.empty() && !buffer_checked_later_;
    if (!gathering && data.size() >= need) {
      // The whole item is here: read it in place.
      // The items after this one: parents sit between groups, and each one
      // read is otherwise a cache miss of its own.
      if (data.size() > need) __builtin_prefetch(data.data() + need);
      if (data.size() > need + kGroupLen) __builtin_prefetch(data.data() + need + kGroupLen);
      take(data.first(need), false);
      data = data.subspan(need);
      if (leaf_checks_ >= kGroupsPerFlush) ZOF_CHECK(flush(sink));
      continue;
    }
    if (data.empty()) {
      // Everything read in place must be settled before the caller's buffer
      // goes away.
      ZOF_CHECK(flush(sink));
      return ok();
    }
    // An item split across feeds (buffer_ must be free for it).
    if (buffer_checked_later_) ZOF_CHECK(flush(sink));
    const bool full_group = step_->is_leaf && groups_ > 1 && need == kGroupLen;
    const std::size_t n = std::min(need - buffer_.size(), data.size());
    if (full_group) {
      append_split(data.first(n));
    } else {
      buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    }
    data = data.subspan(n);
    if (buffer_.size() == need) {
      take(buffer_, full_group);
      if (checks_.back().is_leaf) {
        buffer_checked_later_ = true;  // until the flush that checks it
      } else {
        buffer_.clear();  // the check keeps its own copy of a parent
      }
    }
  }
}

Status Decoder::finish() {
  if (error_) return *error_;
  if (header_len_ < kSizeLen) return fail(Error("verified stream: ended before its size"));
  if (!done_) return fail(Error("verified stream: ended early"));
  return ok();
}

}  // namespace zof::verified
