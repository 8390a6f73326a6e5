// Blob store speed, driven by bench/store.sh.
//
//   store_bench import FILE --store DIR [--mode copy|ref] [--threads N]
//       Opens (creating) a store in DIR and imports FILE; prints the hash.
//   store_bench export --store DIR --hash HEX --to PATH
//       Exports a complete blob of the store in DIR into a new file at PATH.
#include <cstdio>
#include <cstring>
#include <string>

#include "store/store.hpp"

namespace {

using namespace zof;

int usage() {
  std::fprintf(stderr,
               "usage: store_bench import FILE --store DIR [--mode copy|ref] [--threads N]\n"
               "       store_bench export --store DIR --hash HEX --to PATH\n");
  return 2;
}

int fail(const Error& e) {
  std::fprintf(stderr, "store_bench: %s\n", e.to_string().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  std::string file, dir, mode = "copy", hash, to;
  unsigned threads = 0;
  int i = 2;
  if (cmd == "import") {
    if (argc < 3) return usage();
    file = argv[i++];
  }
  for (; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--store") {
      dir = v;
    } else if (k == "--mode") {
      mode = v;
    } else if (k == "--threads") {
      threads = static_cast<unsigned>(std::stoul(v));
    } else if (k == "--hash") {
      hash = v;
    } else if (k == "--to") {
      to = v;
    } else {
      return usage();
    }
  }
  if (i != argc || dir.empty()) return usage();

  store::StoreOptions options;
  options.import_threads = threads;
  auto opened = store::Store::open(dir, options);
  if (!opened.ok()) return fail(opened.error());
  auto& s = *opened;

  if (cmd == "import") {
    if (mode != "copy" && mode != "ref") return usage();
    auto tag = s->import_file(file, mode == "copy" ? store::ImportMode::Copy : store::ImportMode::Reference);
    if (!tag.ok()) return fail(tag.error());
    // A named tag, so that the blob outlives this process for the export runs.
    if (auto st = s->set_tag("bench", tag->tag()); !st.ok()) return fail(st.error());
    std::printf("%s  %s\n", tag->hash().to_hex().c_str(), file.c_str());
    return 0;
  }
  if (cmd == "export") {
    auto h = blake3::Hash::from_hex(hash);
    if (!h.ok() || to.empty()) return usage();
    if (auto st = s->export_blob(*h, to); !st.ok()) return fail(st.error());
    return 0;
  }
  return usage();
}
