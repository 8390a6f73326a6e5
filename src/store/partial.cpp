#include "store/partial.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "base/diag.hpp"
#include "verified/tree.hpp"

namespace zof::store {

using verified::ChunkRanges;
using verified::kGroupLen;
using verified::kPairLen;

BlobPaths BlobPaths::of(const std::filesystem::path& blobs_dir, const blake3::Hash& hash) {
  const std::string hex = hash.to_hex();
  BlobPaths p;
  p.data = blobs_dir / (hex + ".data");
  p.outboard = blobs_dir / (hex + ".obao");
  p.ref = blobs_dir / (hex + ".ref");
  p.pdata = blobs_dir / (hex + ".pdata");
  p.poutboard = blobs_dir / (hex + ".pobao");
  p.record[0] = blobs_dir / (hex + ".partial-a");
  p.record[1] = blobs_dir / (hex + ".partial-b");
  return p;
}

Result<std::shared_ptr<PartialBlob>> PartialBlob::create(BlobPaths paths, PartialOptions options) {
  return std::shared_ptr<PartialBlob>(new PartialBlob(std::move(paths), std::move(options)));
}

Result<std::shared_ptr<PartialBlob>> PartialBlob::load(BlobPaths paths, PartialOptions options) {
  std::shared_ptr<PartialBlob> p(new PartialBlob(std::move(paths), std::move(options)));
  const BlobPaths& ps = p->paths_;
  // A finish() that stopped between its two renames left the outboard under
  // its complete name.
  if (!file_exists(ps.poutboard) && file_exists(ps.outboard)) ZOF_CHECK(rename_file(ps.outboard, ps.poutboard));

  std::uint64_t data_len = 0;
  if (auto fd = open_file(ps.pdata, O_RDONLY); fd.ok()) {
    ZOF_TRY(data_len, file_size(fd->get(), ps.pdata));
  }
  std::uint64_t outboard_len = 0;
  if (auto fd = open_file(ps.poutboard, O_RDONLY); fd.ok()) {
    ZOF_TRY(outboard_len, file_size(fd->get(), ps.poutboard));
  }
  // The newest record that passes its seal; only groups wholly inside the
  // data file can be backed by it.
  std::optional<PartialRecord> best;
  for (int slot = 0; slot < 2; ++slot) {
    if (!file_exists(ps.record[slot])) continue;
    ZOF_TRY(Bytes raw, read_small_file(ps.record[slot], 64 << 20));
    auto record = decode_partial_record(raw, data_len / kGroupLen + 1);
    if (!record.ok()) {
      diagf("store: ", ps.record[slot].filename().string(), " is not used (", record.error().to_string(), ")");
      continue;
    }
    if (!best || record->seq > best->seq) {
      best = std::move(record).value();
      p->current_ = slot;
    }
  }
  if (!best) return p;
  p->seq_ = best->seq;
  p->size_ = best->size;
  p->groups_ = std::move(best->groups);
  bool backed = true;
  for (const auto& run : p->groups_.runs()) {
    const std::uint64_t last = run.end - 1;
    const std::uint64_t end = last * kGroupLen + (p->size_ ? verified::group_len(*p->size_, last) : kGroupLen);
    if (end > data_len) backed = false;
  }
  // Claims need the parents above them unless the blob is one group.
  const bool one_group = p->size_ && verified::group_count(*p->size_) == 1;
  if (!p->groups_.empty() && !one_group && outboard_len < kPairLen) backed = false;
  if (!backed) {
    diagf("store: the record of partial blob ", ps.data.stem().string(), " claims more than its files hold; claiming nothing");
    p->groups_ = {};
    p->dirty_ = true;
  }
  return p;
}

Status PartialBlob::open_files_locked() {
  if (!data_) {
    ZOF_TRY(data_, open_file(paths_.pdata, O_RDWR | O_CREAT));
  }
  return ok();
}

namespace {

constexpr std::size_t kDataRun = 256 * 1024;
constexpr std::size_t kPairsRun = 16 * 1024;

// Whether `bytes` can join a run that ends at run_at + run.size() without
// passing `cap`.
bool extends(const Bytes& run, std::uint64_t run_at, std::uint64_t at, std::size_t bytes, std::size_t cap) {
  return run.empty() || (at == run_at + run.size() && run.size() + bytes <= cap);
}

}  // namespace

Result<bool> PartialBlob::write(const verified::Item& item) {
  std::lock_guard lock(mu_);
  if (retired_) return false;
  if (const auto* leaf = std::get_if<verified::LeafItem>(&item)) {
    if (!extends(data_run_, data_at_, leaf->offset, leaf->data.size(), kDataRun)) ZOF_CHECK(drain_locked());
    if (data_run_.empty()) data_at_ = leaf->offset;
    data_run_.insert(data_run_.end(), leaf->data.begin(), leaf->data.end());
    // The same group twice in one run only rewrites the same bytes.
    const bool in_run = std::find(run_groups_.begin(), run_groups_.end(), leaf->group) != run_groups_.end();
    if (!in_run && !groups_.contains(leaf->group)) run_groups_.push_back(leaf->group);
    if (gathered_completes_locked() ||
        (options_.flush_every != 0 && unflushed_ + data_run_.size() >= options_.flush_every)) {
      ZOF_CHECK(drain_locked());
    }
    if (complete_locked()) return true;
    if (options_.flush_every != 0 && unflushed_ >= options_.flush_every) ZOF_CHECK(flush_locked());
    return false;
  }
  if (const auto* parent = std::get_if<verified::ParentItem>(&item)) {
    const std::uint64_t at = parent->node.index * kPairLen;
    if (!extends(pairs_run_, pairs_at_, at, kPairLen, kPairsRun)) ZOF_CHECK(drain_locked());
    if (pairs_run_.empty()) pairs_at_ = at;
    pairs_run_.insert(pairs_run_.end(), parent->left.data(), parent->left.data() + 32);
    pairs_run_.insert(pairs_run_.end(), parent->right.data(), parent->right.data() + 32);
    return false;
  }
  const auto& size = std::get<verified::SizeItem>(item).size;
  if (size_ && *size_ != size) {
    return Error(str_cat("the blob's size was proven as ", *size_, " bytes, now as ", size));
  }
  if (!size_) {
    size_ = size;
    dirty_ = true;
  }
  if (gathered_completes_locked()) ZOF_CHECK(drain_locked());
  return complete_locked();
}

bool PartialBlob::gathered_completes_locked() const {
  return size_ && !run_groups_.empty() && groups_.count() + run_groups_.size() >= verified::group_count(*size_);
}

Status PartialBlob::drain_locked() {
  // Parents before the groups below them: a group is held only once every
  // pair above it is written.
  if (!pairs_run_.empty()) {
    if (!outboard_) {
      ZOF_TRY(outboard_, open_file(paths_.poutboard, O_RDWR | O_CREAT));
    }
    ZOF_CHECK(pwrite_all(outboard_.get(), pairs_run_, pairs_at_, paths_.poutboard));
    pairs_run_.clear();
  }
  if (!data_run_.empty() || !run_groups_.empty()) {  // the empty blob's one group has no bytes
    ZOF_CHECK(open_files_locked());
    ZOF_CHECK(pwrite_all(data_.get(), data_run_, data_at_, paths_.pdata));
    for (std::uint64_t g : run_groups_) {
      if (groups_.insert(g)) {
        dirty_ = true;
        unflushed_ += verified::group_len(size_.value_or(~std::uint64_t{0}), g);
      }
    }
    data_run_.clear();
    run_groups_.clear();
  }
  return ok();
}

Status PartialBlob::flush() {
  std::lock_guard lock(mu_);
  return flush_locked();
}

Status PartialBlob::flush_locked() {
  if (retired_) return ok();
  ZOF_CHECK(drain_locked());
  if (!dirty_) return ok();
  if (options_.durable) {
    if (data_) ZOF_CHECK(sync_data(data_.get(), paths_.pdata));
    if (outboard_) ZOF_CHECK(sync_data(outboard_.get(), paths_.poutboard));
  }
  // Everything named here was written above (pwrite returned) before this.
  ZOF_CHECK(write_record_locked());
  dirty_ = false;
  unflushed_ = 0;
  return ok();
}

Status PartialBlob::write_record_locked() {
  const int slot = current_ == 0 ? 1 : 0;
  bool created = false;
  if (!slots_[slot]) {
    created = !file_exists(paths_.record[slot]);
    ZOF_TRY(slots_[slot], open_file(paths_.record[slot], O_RDWR | O_CREAT));
  }
  const Bytes record = encode_partial_record({seq_ + 1, size_, groups_});
  ZOF_CHECK(pwrite_all(slots_[slot].get(), record, 0, paths_.record[slot]));
  if (options_.durable) {
    ZOF_CHECK(sync_data(slots_[slot].get(), paths_.record[slot]));
    // A new record file's name must last as well (and with it those of the
    // data files, made before it), or a power cut could take the claim away.
    if (created) ZOF_CHECK(sync_dir(paths_.data.parent_path()));
  }
  current_ = slot;
  ++seq_;
  return ok();
}

bool PartialBlob::complete_locked() const {
  return size_ && groups_.count() == verified::group_count(*size_) &&
         groups_.contains_all(0, verified::group_count(*size_));
}

bool PartialBlob::is_complete() const {
  std::lock_guard lock(mu_);
  return complete_locked();
}

std::optional<std::uint64_t> PartialBlob::proven_size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::uint64_t PartialBlob::present_bytes_locked() const {
  std::uint64_t bytes = groups_.count() * kGroupLen;
  if (size_) {
    // The last group may be short (the empty blob's has no bytes).
    const std::uint64_t last = verified::group_count(*size_) - 1;
    if (groups_.contains(last)) bytes -= kGroupLen - verified::group_len(*size_, last);
  }
  return bytes;
}

std::uint64_t PartialBlob::present_bytes() const {
  std::lock_guard lock(mu_);
  return present_bytes_locked();
}

GroupSet PartialBlob::groups() const {
  std::lock_guard lock(mu_);
  return groups_;
}

ChunkRanges PartialBlob::missing() const {
  std::lock_guard lock(mu_);
  const ChunkRanges wanted = size_ ? ChunkRanges::range(0, verified::group_count(*size_)) : ChunkRanges::all();
  return wanted - groups_.to_ranges();
}

Status PartialBlob::finish() {
  std::lock_guard lock(mu_);
  if (retired_) return ok();
  if (!complete_locked()) return Error("internal error: finishing a blob that is not complete");
  ZOF_CHECK(open_files_locked());  // the empty blob never wrote a byte
  if (options_.durable) {
    ZOF_CHECK(sync_data(data_.get(), paths_.pdata));
    if (outboard_) ZOF_CHECK(sync_data(outboard_.get(), paths_.poutboard));
  }
  // Outboard first: a data file under its complete name always has its
  // outboard beside it.
  if (verified::group_count(*size_) > 1) {
    ZOF_CHECK(rename_file(paths_.poutboard, paths_.outboard));
  } else {
    ZOF_CHECK(remove_file(paths_.poutboard));
  }
  ZOF_CHECK(rename_file(paths_.pdata, paths_.data));
  retired_ = true;
  close_locked();
  ZOF_CHECK(remove_file(paths_.record[0]));
  ZOF_CHECK(remove_file(paths_.record[1]));
  if (options_.durable) ZOF_CHECK(sync_dir(paths_.data.parent_path()));
  return ok();
}

Status PartialBlob::remove() {
  std::lock_guard lock(mu_);
  retired_ = true;
  close_locked();
  // Records first: data files without a record are leftovers that the next
  // open removes.
  ZOF_CHECK(remove_file(paths_.record[0]));
  ZOF_CHECK(remove_file(paths_.record[1]));
  ZOF_CHECK(remove_file(paths_.pdata));
  return remove_file(paths_.poutboard);
}

void PartialBlob::retire() {
  std::lock_guard lock(mu_);
  retired_ = true;
  close_locked();
}

void PartialBlob::close_locked() {
  data_run_ = {};
  run_groups_ = {};
  pairs_run_ = {};
  data_.reset();
  outboard_.reset();
  slots_[0].reset();
  slots_[1].reset();
}

}  // namespace zof::store
