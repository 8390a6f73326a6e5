#include <cstring>

#include "base/diag.hpp"
#include "verified/stream.hpp"

namespace zof::verified {

using blake3::Hash;

Decoder::Decoder(Hash root, ChunkRanges requested, std::optional<std::uint64_t> known_size)
    : root_(root), requested_(std::move(requested)), known_size_(known_size) {}

std::optional<std::uint64_t> Decoder::stated_size() const {
  if (header_len_ < kSizeLen) return std::nullopt;
  return size_;
}

Status Decoder::fail(Error e) {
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

Status Decoder::process(ByteSpan bytes, const ItemSink& sink) {
  const TreeWalk::Step& step = *step_;
  const Hash expected = expected_.back();
  expected_.pop_back();
  if (!step.is_leaf) {
    Hash left, right;
    std::memcpy(left.data(), bytes.data(), 32);
    std::memcpy(right.data(), bytes.data() + 32, 32);
    const bool is_root = step.node.start == 0 && step.node.end == groups_;
    const Hash got = is_root ? blake3::parent_root(left, right) : blake3::parent_cv(left, right);
    if (got != expected) {
      return fail(Error(str_cat("verified stream: the parent over chunk groups ", step.node.start,
                                "..", step.node.end, " does not match its hash")));
    }
    if (step.visit_right) expected_.push_back(right);
    if (step.visit_left) expected_.push_back(left);
    pending_.push_back(ParentItem{step.node, left, right});
  } else {
    const Hash got = groups_ == 1 ? blake3::hash(bytes)
                                  : blake3::subtree_cv(bytes, step.group * kChunksPerGroup);
    if (got != expected) {
      return fail(Error(str_cat("verified stream: chunk group ", step.group, " does not match its hash")));
    }
    for (const ParentItem& p : pending_) {
      if (auto s = sink(p); !s.ok()) return fail(std::move(s).error());
    }
    pending_.clear();
    if (step.group == groups_ - 1 && !size_proven_) {
      size_proven_ = true;
      if (auto s = sink(SizeItem{size_}); !s.ok()) return fail(std::move(s).error());
    }
    if (auto s = sink(LeafItem{step.group, step.offset, bytes}); !s.ok()) return fail(std::move(s).error());
  }
  advance();
  return ok();
}

Status Decoder::feed(ByteSpan data, const ItemSink& sink) {
  if (error_) return *error_;
  while (true) {
    if (header_len_ < kSizeLen) {
      const std::size_t take = std::min(kSizeLen - header_len_, data.size());
      std::memcpy(header_ + header_len_, data.data(), take);
      header_len_ += take;
      data = data.subspan(take);
      if (header_len_ < kSizeLen) return ok();
      ZOF_CHECK(start(sink));
      continue;
    }
    if (done_) {
      if (!data.empty()) return fail(Error("verified stream: unexpected bytes after the end"));
      return ok();
    }
    const std::size_t need = step_->is_leaf ? static_cast<std::size_t>(step_->len) : kPairLen;
    if (buffer_.empty() && data.size() >= need) {
      // The whole item is here: verify it in place.
      ZOF_CHECK(process(data.first(need), sink));
      data = data.subspan(need);
      continue;
    }
    if (data.empty()) return ok();
    const std::size_t take = std::min(need - buffer_.size(), data.size());
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (buffer_.size() == need) {
      ZOF_CHECK(process(buffer_, sink));
      buffer_.clear();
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
