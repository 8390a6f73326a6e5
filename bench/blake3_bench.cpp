// BLAKE3 and verified-streaming speed, driven by bench/blake3.sh.
//
//   blake3_bench file PATH [--threads N] [--outboard]
//       Hashes the file once as the store imports it (positioned reads; the
//       outboard, when asked for, collected in memory) and prints the root.
//   blake3_bench memory [--size BYTES]
//       On a random buffer in memory: hashing on one and on all threads, with
//       and without outboard, and the decoder's verification rate; each the
//       median of three runs, one "name GB/s-elapsed GB/s-of-CPU-time" line each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "blake3/blake3.hpp"
#include "verified/outboard.hpp"
#include "verified/stream.hpp"

namespace {

using namespace zof;

// Returns 2 so that main can hand it straight back as the exit code, which keeps a bad command
// line apart from a failed run, which exits with 1.
int usage() {
  std::fprintf(stderr,
               "usage: blake3_bench file PATH [--threads N] [--outboard]\n"
               "       blake3_bench memory [--size BYTES]\n");
  return 2;
}

int run_file(const std::string& path, unsigned threads, bool outboard) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Sized in full before hashing starts, because the callback below copies to an offset without
  // checking or growing the buffer.
  Bytes ob(outboard ? verified::outboard_size(size) : 0);
  verified::HashOptions opt;
  opt.threads = threads;
  if (outboard) {
    // Each call hands over a run of hash pairs and the index of its first pair, so the byte offset
    // is that index times kPairLen. The lambda refers to ob, which therefore has to outlive the
    // hash_file call.
    opt.outboard = [&ob](std::uint64_t first, ByteSpan pairs) -> Status {
      std::memcpy(ob.data() + first * verified::kPairLen, pairs.data(), pairs.size());
      return ok();
    };
  }
  auto root = verified::hash_file(fd, size, opt);
  // Closed before the result is looked at, so that success and failure both release the
  // descriptor.
  close(fd);
  if (!root.ok()) {
    std::fprintf(stderr, "%s\n", root.error().to_string().c_str());
    return 1;
  }
  std::printf("%s  %s\n", root->to_hex().c_str(), path.c_str());
  return 0;
}

// This clock adds up the time of all threads in the process, so a run on several threads can use
// more CPU seconds than elapsed seconds.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Rate {
  double wall;  // GB/s of elapsed time
  double cpu;   // GB/s of CPU time, all threads together
};

// Median of three runs, by elapsed time.
Rate median_rate(std::uint64_t bytes, const std::function<void()>& f) {
  // Elapsed time comes first in the pair because std::pair compares that member first when sorted.
  std::vector<std::pair<double, double>> t;
  for (int i = 0; i < 3; ++i) {
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.emplace_back(wall, cpu_seconds() - c0);
  }
  // After sorting, t[1] is the run with the middle elapsed time, and its CPU time comes from that
  // same run. With 1e9 bytes and runs of (0.5, 2.0), (0.4, 1.9) and (0.6, 2.1) seconds, the result
  // is 2.0 GB/s elapsed and 0.5 GB/s of CPU time.
  std::sort(t.begin(), t.end());
  const double gb = static_cast<double>(bytes) / 1e9;
  return {gb / t[1].first, gb / t[1].second};
}

int run_memory(std::uint64_t size) {
  Bytes data(size);
  // The fixed seed gives the same buffer, and so the same printed root, for every run with the
  // same size.
  std::mt19937_64 rng(1);
  // Fills whole 8-byte words; a shorter tail keeps its initial value. A size of 20 writes at
  // offsets 0 and 8 and leaves the last 4 bytes.
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  const unsigned all = blake3::default_threads();
  std::printf("# %llu bytes in memory, kernel %s, %u threads\n", static_cast<unsigned long long>(size),
              std::string(blake3::kernel_name()).c_str(), all);
  // Receives the hash results and is printed at the end, so the measured work has a visible use.
  blake3::Hash sink{};
  auto report = [](const char* name, Rate rate) { std::printf("%s %.3f %.3f\n", name, rate.wall, rate.cpu); };

  report("hash_1t", median_rate(size, [&] { sink = blake3::hash(data); }));
  report("hash_all", median_rate(size, [&] { sink = blake3::hash_parallel(data, all); }));
  verified::HashOptions one, many;
  one.threads = 1;
  many.threads = all;
  report("tree_hash_1t", median_rate(size, [&] { sink = *verified::hash_blob(data, one); }));
  report("tree_hash_all", median_rate(size, [&] { sink = *verified::hash_blob(data, many); }));
  // Overwritten by each run below. The last one supplies both the hash pairs for encode and the
  // root the decoder checks against, so these two measurements must come before the decoding part.
  verified::Outboard ob;
  report("outboard_1t", median_rate(size, [&] { ob = verified::compute_outboard(data, 1); }));
  report("outboard_all", median_rate(size, [&] { ob = verified::compute_outboard(data, all); }));

  // The receiving side: a full response decoded from 64 KiB reads.
  auto stream = verified::encode(data, ob.data, verified::ChunkRanges::all());
  if (!stream.ok()) return 1;
  // Adds up over every decode pass and is not reset between them; the check after the last report
  // relies on that.
  std::uint64_t verified_bytes = 0;
  // One full pass with a fresh decoder, feeding the encoded response in slices of piece bytes. A
  // stream of 150000 bytes with 65536-byte pieces is fed as 65536, 65536 and 18928.
  auto decode = [&](std::size_t piece) {
    verified::Decoder dec(ob.root, verified::ChunkRanges::all());
    verified::ItemSink count = [&](const verified::Item& item) -> Status {
      if (const auto* leaf = std::get_if<verified::LeafItem>(&item)) verified_bytes += leaf->data.size();
      return ok();
    };
    for (std::size_t pos = 0; pos < stream->size(); pos += piece) {
      // A pass that fails verification would give a meaningless rate, so the program aborts
      // instead of reporting it.
      if (!dec.feed(ByteSpan(*stream).subspan(pos, std::min(piece, stream->size() - pos)), count).ok()) {
        std::abort();
      }
    }
    if (!dec.finish().ok()) std::abort();
  };
  // The rate is based on the blob size, not on the longer encoded stream that also carries the
  // hashes.
  report("decode_64k", median_rate(size, [&] { decode(64 << 10); }));
  report("decode_1m", median_rate(size, [&] { decode(1 << 20); }));
  // Two reports of three runs each make six passes over the blob. A mismatch is printed as a
  // remark and leaves the exit code at 0.
  if (verified_bytes != 6 * size) std::printf("# unexpected byte count\n");
  std::printf("# root %s\n", sink.to_hex().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "file" && argc >= 3) {
    unsigned threads = 1;
    bool outboard = false;
    for (int i = 3; i < argc; ++i) {
      const std::string a = argv[i];
      // As the last argument, --threads has no value to read, fails this test and ends in the
      // usage text.
      if (a == "--threads" && i + 1 < argc) {
        threads = static_cast<unsigned>(std::stoul(argv[++i]));
      } else if (a == "--outboard") {
        outboard = true;
      } else {
        return usage();
      }
    }
    return run_file(argv[2], threads, outboard);
  }
  if (mode == "memory") {
    std::uint64_t size = 1ULL << 30;
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--size" && i + 1 < argc) {
        size = std::stoull(argv[++i]);
      } else {
        return usage();
      }
    }
    return run_memory(size);
  }
  return usage();
}
