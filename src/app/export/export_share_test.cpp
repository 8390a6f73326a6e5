/*
 * Runs export_share against a fake blob store and a real temporary folder, then checks the answer,
 * what is on disk and which files were handed back to the store. The tests describe a share as a
 * ShareLayout with numbered hashes, and ExportFixture drives the coroutine to its end on an
 * io_context. The content "blobN" for hash number N ties a saved file to the entry it came from.
 * Table-driven tests make a new fixture for each case, so names taken in one case cannot affect
 * the next.
 */
#include "app/export/export_share.hpp"
#include "testing/temp_dir.hpp"

#include "app/export/names.hpp"
#include "app/export/staging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace zof::app {
namespace {

namespace fs = std::filesystem;

using testkit::TempDir;

// Only the first byte varies, so the numbers 0 to 255 give distinct hashes. That covers the
// fixture's 200 blobs and the largest folder share here, whose 101 entries use 10 to 110.
Bytes32 hash_of(int i) {
  Bytes32 h{};
  h[0] = static_cast<std::uint8_t>(i);
  return h;
}

// Writes the bytes registered for a hash into a new file, as the store will.
// Asked to link, it writes them too and answers as a store that linked its
// own file (unless can_link is off), and records every handover.
class FakeStore final : public BlobExporter {
 public:
  std::map<Bytes32, std::string> blobs;
  // Looked up before the file is created, so an export that fails this way leaves nothing at its
  // target.
  std::map<Bytes32, std::string> errors;
  // The whole file is written before this answer is given, so the exporter is left with a file
  // that looks complete and must still be discarded.
  std::map<Bytes32, bool> ends_early;
  // Filled at the start of every export, linked or not, so it also holds the targets of exports
  // that then fail.
  std::vector<fs::path> targets;
  std::function<void()> during;  // runs at every export, before the file is written
  bool can_link = true;
  std::vector<fs::path> link_targets;  // the exports that were asked to link
  std::size_t link_asks() const { return link_targets.size(); }
  std::vector<std::pair<Bytes32, fs::path>> adopted;
  // A handover listed here is still recorded in adopted before its error is returned.
  std::map<Bytes32, std::string> adopt_errors;

  Task<Result<ExportEnd>> export_blob(const Bytes32& hash, const fs::path& target,
                                      std::function<void(std::uint64_t)> on_progress) override {
    co_return write(hash, target, on_progress);
  }

  Task<Result<ExportEnd>> export_blob_linked(const Bytes32& hash, const fs::path& target,
                                             std::function<void(std::uint64_t)> on_progress) override {
    link_targets.push_back(target);
    Result<ExportEnd> end = write(hash, target, on_progress);
    // Only a completed write becomes Linked. Errors and EndedEarly pass through unchanged, and so
    // does Completed when can_link is off, which the exporter takes as a copy that needs no
    // handover.
    if (can_link && end.ok() && *end == ExportEnd::Completed) co_return ExportEnd::Linked;
    co_return end;
  }

  Task<Status> adopt_export(const Bytes32& hash, const fs::path& final_path) override {
    adopted.emplace_back(hash, final_path);
    if (auto e = adopt_errors.find(hash); e != adopt_errors.end()) co_return Error(e->second);
    co_return Status{};
  }

 private:
  Result<ExportEnd> write(const Bytes32& hash, const fs::path& target,
                          const std::function<void(std::uint64_t)>& on_progress) {
    targets.push_back(target);
    if (during) during();
    if (auto e = errors.find(hash); e != errors.end()) return Error(e->second);
    // O_EXCL makes a target that already exists an error instead of overwriting it, so the
    // exporter has to come up with a new temporary name for each file of a folder.
    int fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) return Error("cannot create " + target.string());
    const std::string& data = blobs.at(hash);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    // export_share passes an empty callback, and calling an empty std::function throws.
    if (on_progress) on_progress(data.size());
    if (ends_early.count(hash)) return ExportEnd::EndedEarly;
    return ExportEnd::Completed;
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the missing parent folders as well, so a test can make the save folder just by putting a
// file in it.
void touch(const fs::path& p, const std::string& content = "old") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// Both names get the same value. The save folder check refuses the share if either one is not a
// normal path component.
ShareLayout single(const std::string& name, int hash = 1) {
  ShareLayout d;
  d.metadata_name = name;
  d.name = name;
  d.files = {FileEntry{name, hash_of(hash), 3}};
  return d;
}

// Entries get the hash numbers 10, 11, 12 and so on in the order of paths, so the third one is
// saved with the content "blob12". Equal paths still get different hashes, which lets a test tell
// the renamed files apart.
ShareLayout folder(const std::string& name, std::vector<std::string> paths) {
  ShareLayout d;
  d.metadata_name = name;
  d.name = name;
  d.is_folder = true;
  int i = 10;
  for (auto& p : paths) d.files.push_back(FileEntry{p, hash_of(i++), 3});
  return d;
}

// Keeps its own copy of save but refers to d, store and out, which must stay alive until the
// coroutine ends. The result leaves through out because the coroutine is spawned detached and its
// return value would be dropped.
Task<void> run_export(const ShareLayout& d, BlobExporter& store, fs::path save,
                      std::optional<Result<std::string>>& out) {
  auto task = export_share(d, store, save);
  out = co_await std::move(task);
}

struct ExportFixture {
  ExportFixture() {
    for (int i = 0; i < 200; ++i) store.blobs[hash_of(i)] = "blob" + std::to_string(i);
  }
  // Turns the result into one string, the final name or "error: " and the message, so a single
  // comparison covers success and failure alike.
  std::string run(const ShareLayout& d, const fs::path& save) {
    std::optional<Result<std::string>> out;
    asio::co_spawn(ctx, run_export(d, store, save, out), asio::detached);
    // Returns when no work is left, so the coroutine has finished and out is set. The restart
    // after it is needed because an io_context that has run out of work stays stopped, and several
    // tests export more than once through one fixture.
    ctx.run();
    ctx.restart();
    auto& result = *out;
    return result.ok() ? *result : "error: " + result.error().to_string();
  }
  // Lists direct children only, sorted because directory iteration has no defined order. It throws
  // when dir does not exist, so a test whose export may fail before the save folder is made has to
  // check that first.
  std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  asio::io_context ctx;
  FakeStore store;
  TempDir tmp;
};

// In taken, a trailing "/" makes a folder and a trailing "@" a dangling link; anything else
// becomes a file with the content "old".
TEST(ExportShare, SingleFileTakesTheFirstFreeName) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string want;
  };
  // In the second case move_no_replace refuses "report.pdf", the check before the move skips
  // "report (1).pdf", and n = 2 gives the free name.
  const Case cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {".profile", {".profile"}, ".profile (1)"},
      {"Makefile", {"Makefile"}, "Makefile (1)"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      // A folder or a dangling link holds a name just as well as a file.
      {"x.bin", {"x.bin/", "x (1).bin@"}, "x (2).bin"},
  };
  for (const Case& c : cases) {
    ExportFixture f;
    fs::path save = f.tmp.path() / "save";
    fs::create_directories(save);
    for (const std::string& t : c.taken) {
      if (t.back() == '/') {
        fs::create_directories(save / t.substr(0, t.size() - 1));
      } else if (t.back() == '@') {
        // The link's target does not exist, so a check that follows links would call this name
        // free. The exporter looks at the link itself.
        fs::create_symlink(f.tmp.path() / "missing", save / t.substr(0, t.size() - 1));
      } else {
        touch(save / t);
      }
    }
    EXPECT_EQ(f.run(single(c.name), save), c.want) << c.name;
    EXPECT_EQ(read_file(save / c.want), "blob1") << c.name;
    for (const std::string& t : c.taken) {
      if (t.back() != '/' && t.back() != '@') {
        EXPECT_EQ(read_file(save / t), "old") << c.name;
      }
    }
    // Nothing else is left behind: no staging folder.
    EXPECT_EQ(f.entries(save).size(), c.taken.size() + 1) << c.name;
  }
}

// An existing "Photos" is neither merged into nor changed: the whole share goes to "Photos (1)"
// and mine.jpg stays alone in its folder.
TEST(ExportShare, FolderShareReservesAFreeTopFolder) {
  ExportFixture f;
  fs::path save = f.tmp.path() / "save";
  touch(save / "Photos" / "mine.jpg");
  EXPECT_EQ(f.run(folder("Photos", {"a/b.jpg", "c.jpg", "a/deep/d.jpg"}), save), "Photos (1)");
  EXPECT_EQ(read_file(save / "Photos (1)" / "a" / "b.jpg"), "blob10");
  EXPECT_EQ(read_file(save / "Photos (1)" / "c.jpg"), "blob11");
  EXPECT_EQ(read_file(save / "Photos (1)" / "a" / "deep" / "d.jpg"), "blob12");
  EXPECT_EQ(read_file(save / "Photos" / "mine.jpg"), "old");
  EXPECT_EQ(f.entries(save), (std::vector<std::string>{"Photos", "Photos (1)"}));
  // Files go through staging names, never their final ones.
  for (const fs::path& t : f.store.targets) EXPECT_EQ(t.filename().string().rfind("file-", 0), 0u) << t;
}

TEST(ExportShare, SaveFolderChecksAndStagingLeftovers) {
  ExportFixture f;
  fs::path outside = f.tmp.path() / "outside";
  touch(outside / "keep.txt");
  touch(f.tmp.path() / "a-file");
  fs::create_directory_symlink(outside, f.tmp.path() / "link-to-dir");
  EXPECT_EQ(f.run(single("x.txt"), f.tmp.path() / "a-file"), "error: save path is not a folder");
  // The link leads to a real folder but is refused all the same, because the save folder's type is
  // read without following links.
  EXPECT_EQ(f.run(single("x.txt"), f.tmp.path() / "link-to-dir"), "error: save path is not a folder");
  // Nothing can exist below a regular file, so the save folder counts as absent and the attempt to
  // create it is what fails.
  EXPECT_EQ(f.run(single("x.txt"), f.tmp.path() / "a-file" / "below"),
            "error: cannot create save folder: Not a directory");

  EXPECT_EQ(f.run(single("x.txt"), f.tmp.path() / "new" / "nested"), "x.txt");

  // What a crashed export left: a staging folder with its marker and a
  // half-written file.
  fs::path save = f.tmp.path() / "save";
  fs::create_directories(save);
  auto left = create_staging(save);
  ASSERT_TRUE(left.ok()) << left.error().to_string();
  touch(*left / "file-1", "half");
  // Everything else stays: a folder named like ours without a marker, one
  // with a copy of our marker (which names another folder), a link to a
  // staging folder elsewhere, a file.
  touch(save / ".zof-stage-1-2-0" / "file-1", "half");
  touch(save / ".zof-stage-copy" / std::string(kStagingMarker), read_file(*left / kStagingMarker));
  auto elsewhere = create_staging(outside);
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().to_string();
  fs::create_directory_symlink(*elsewhere, save / ".zof-stage-link");
  touch(save / ".zof-stage-file", "a file, not a folder");

  // The cleanup runs at the start of this export, before its own staging folder is made. Of the
  // five lookalikes only the real leftover goes, and the one reached through a link keeps its
  // marker.
  EXPECT_EQ(f.run(single("x.txt"), save), "x.txt");
  EXPECT_FALSE(fs::exists(*left));
  EXPECT_TRUE(fs::exists(*elsewhere / kStagingMarker));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_EQ(f.entries(save), (std::vector<std::string>{".zof-stage-1-2-0", ".zof-stage-copy", ".zof-stage-file",
                                                       ".zof-stage-link", "x.txt"}));
}

// Every regular file below root by its relative path, with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Folders show up only through the files in them, so an empty folder left behind would not
  // appear here.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

TEST(ExportShare, AReceivedStagingLookalikeSurvivesTheNextExport) {
  ExportFixture f;
  fs::path save = f.tmp.path() / "save";
  // A share whose item is a folder named like a staging folder, and a file.
  const std::string folder_name = f.run(folder(".zof-stage-x", {"keep.txt"}), save);
  // Hash number 2 keeps this file's content apart from that of the other single shares in this
  // test, which use 3 and the default 1.
  const std::string file_name = f.run(single(".zof-stage-1-2-3", 2), save);
  EXPECT_EQ(folder_name, "_.zof-stage-x");
  EXPECT_EQ(file_name, "_.zof-stage-1-2-3");
  // Named like the marker inside a staging folder.
  EXPECT_EQ(f.run(single(std::string(kStagingMarker), 3), save), kStagingMarker);
  // Inside a folder share the marker's name is kept. The file is built below the "folder"
  // directory of the staging folder, so it does not meet the real marker there.
  EXPECT_EQ(f.run(folder("Set", {std::string(kStagingMarker)}), save), "Set");
  // One that an older receiver saved under its own name, shaped like ours.
  touch(save / ".zof-stage-1-2-0" / "file-1", "received");

  // This export exists for its cleanup pass, which sees everything saved above and must leave it
  // all in place.
  EXPECT_EQ(f.run(single("next.txt"), save), "next.txt");
  EXPECT_EQ(read_file(save / folder_name / "keep.txt"), "blob10");
  EXPECT_EQ(read_file(save / file_name), "blob2");
  EXPECT_EQ(read_file(save / ".zof-stage-1-2-0" / "file-1"), "received");
  EXPECT_EQ(read_file(save / kStagingMarker), "blob3");
  EXPECT_EQ(read_file(save / "Set" / kStagingMarker), "blob10");
}

TEST(ExportShare, ItemsWhoseSafeNamesClashGetFreeNames) {
  struct Case {
    std::vector<std::string> paths;  // as the receiver made them safe, hashes 10, 11, ...
    std::map<std::string, std::string> saved;
  };
  const Case cases[] = {
      // "x?" and "x_/y.txt" from the sender, in both orders.
      {{"x_", "x_/y.txt"}, {{"x_", "blob10"}, {"x_ (1)/y.txt", "blob11"}}},
      {{"x_/y.txt", "x_"}, {{"x_/y.txt", "blob10"}, {"x_ (1)", "blob11"}}},
      // Deeper, and later files of the renamed folder follow it.
      {{"a/b", "a/b/c.txt", "a/b/d.txt", "e.txt"},
       {{"a/b", "blob10"}, {"a/b (1)/c.txt", "blob11"}, {"a/b (1)/d.txt", "blob12"}, {"e.txt", "blob13"}}},
      // Two files, and two folders whose safe names became equal.
      {{"d.txt", "d.txt", "s/1", "s/2"}, {{"d.txt", "blob10"}, {"d (1).txt", "blob11"}, {"s/1", "blob12"},
                                          {"s/2", "blob13"}}},
  };
  // The whole tree is compared, so a missing, extra or misplaced file fails the case, and the
  // "blobN" contents show which entry got the plain name.
  for (const Case& c : cases) {
    ExportFixture f;
    fs::path save = f.tmp.path() / "save";
    EXPECT_EQ(f.run(folder("Set", c.paths), save), "Set") << c.paths[0];
    std::map<std::string, std::string> want;
    for (const auto& [p, content] : c.saved) want["Set/" + p] = content;
    EXPECT_EQ(tree(save), want) << c.paths[0];
  }
}

TEST(ExportShare, NamesGrowingPastTheLimitAreShortened) {
  ExportFixture f;
  fs::path save = f.tmp.path() / "save";
  const std::string file = std::string(251, 'f') + ".txt";  // 255 bytes
  const std::string dir(255, 'd');
  EXPECT_EQ(f.run(single(file), save), file);
  // The suffix " (1)" takes four bytes, so the stem drops from 251 to 247 and the extension
  // survives: 247 + 4 + 4 = 255. The folder name below has no extension and is cut to 251 + 4.
  EXPECT_EQ(f.run(single(file), save), std::string(247, 'f') + " (1).txt");
  EXPECT_EQ(f.run(folder(dir, {"a"}), save), dir);
  // The two equal file names clash inside the share itself, so the second, with hash number 12,
  // gets the shortened name.
  EXPECT_EQ(f.run(folder(dir, {"a", file, file}), save), std::string(251, 'd') + " (1)");
  EXPECT_EQ(read_file(save / (std::string(251, 'd') + " (1)") / (std::string(247, 'f') + " (1).txt")), "blob12");
}

TEST(ExportShare, NothingAppearsUnderItsFinalNameBeforeItIsComplete) {
  ExportFixture f;
  fs::path save = f.tmp.path() / "save";
  touch(save / "other.txt");
  std::set<std::string> before = {"other.txt"};
  // Looks at the save folder from within each export, when the files before it are already done.
  // Only what was there earlier and staging folders may be visible then.
  f.store.during = [&] {
    for (const auto& e : fs::directory_iterator(save)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(before.contains(name) || name.rfind(".zof-stage-", 0) == 0) << name;
    }
  };
  EXPECT_EQ(f.run(folder("Photos", {"a/b.jpg", "c.jpg"}), save), "Photos");
  // Added only after the folder export has returned. Adding it earlier would hide a "Photos" that
  // appears too soon.
  before.insert("Photos");
  EXPECT_EQ(f.run(single("one.jpg"), save), "one.jpg");
  EXPECT_EQ(f.entries(save), (std::vector<std::string>{"Photos", "one.jpg", "other.txt"}));
}

TEST(ExportShare, HundredTakenNames) {
  {
    ExportFixture f;
    fs::path save = f.tmp.path() / "save";
    // Takes the candidates 0 to 99, which is "report.pdf" and "report (1).pdf" up to "report
    // (99).pdf".
    for (unsigned n = 0; n < 100; ++n) touch(save / free_name_candidate("report.pdf", n));
    EXPECT_EQ(f.run(single("report.pdf"), save),
              "error: could not find a free name for 'report.pdf' after 100 attempts");
    EXPECT_EQ(f.entries(save).size(), 100u);  // staging removed
  }
  {
    ExportFixture f;
    fs::path save = f.tmp.path() / "save";
    for (unsigned n = 0; n < 100; ++n) fs::create_directories(save / free_name_candidate("Photos", n));
    // A folder share checks for a free name before it creates a staging folder or exports a blob,
    // while the single file above is exported first and fails at the move.
    EXPECT_EQ(f.run(folder("Photos", {"a.jpg"}), save), "error: could not find a free folder name after 100 attempts");
    EXPECT_EQ(f.entries(save).size(), 100u);
  }
  {
    // 101 entries with one name: the last finds no free name, and the
    // reserved folder goes away with everything moved into it.
    ExportFixture f;
    fs::path save = f.tmp.path() / "save";
    // The plan gives out "dup.txt" to "dup (99).txt" and fails at entry 101, before any blob is
    // exported. The save folder itself has been created by then, so it can be listed.
    std::vector<std::string> same(101, "dup.txt");
    EXPECT_EQ(f.run(folder("Set", same), save), "error: could not find a free file name after 100 attempts");
    EXPECT_TRUE(f.entries(save).empty());
  }
}

// Each case must give its exact message, leave the save folder absent or empty, and hand nothing
// to the store.
TEST(ExportShare, FailuresLeaveNothingUnderAFinalName) {
  struct Case {
    const char* name;
    ShareLayout details;
    std::function<void(FakeStore&)> setup;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"single export error", single("a.txt"), [](FakeStore& s) { s.errors[hash_of(1)] = "disk full"; },
                   "error: export failed: disk full"});
  cases.push_back({"single export ends early", single("a.txt"), [](FakeStore& s) { s.ends_early[hash_of(1)] = true; },
                   "error: export ended without completion"});
  // By the time the second file fails, a.txt has been linked and moved into the folder being
  // built. It must vanish with the staging folder and must not be handed over.
  cases.push_back({"folder: second file fails", folder("Dir", {"a.txt", "b/c.txt"}),
                   [](FakeStore& s) { s.errors[hash_of(11)] = "read error"; }, "error: export failed: read error"});
  cases.push_back({"unsafe share name", single(".."), nullptr, "error: sender provided an unsafe file name"});
  cases.push_back({"share name with a separator", single("a/b"), nullptr, "error: sender provided an unsafe file name"});
  cases.push_back({"empty entry", folder("Dir", {"a.txt", ""}), nullptr, "error: sender provided an empty file name"});
  cases.push_back({"escaping entry", folder("Dir", {"../evil"}), nullptr, "error: sender provided an unsafe file name"});
  cases.push_back({"rooted entry", folder("Dir", {"/etc/x"}), nullptr, "error: sender provided an unsafe file name"});
  // A path longer than the system allows: its folders cannot be made.
  std::string too_deep = "d";
  // Each component stays below the usual limit of 255 bytes, but the relative path alone reaches 1
  // + 20 * 251 = 5021 bytes, more than the 4096 Linux allows for a path.
  for (int i = 0; i < 20; ++i) too_deep += "/" + std::string(250, 'p');
  cases.push_back({"a path too long for its folders", folder("Dir", {"a.txt", too_deep + "/f.txt"}), nullptr,
                   "error: cannot create save folder: File name too long"});
  for (Case& c : cases) {
    ExportFixture f;
    if (c.setup) c.setup(f.store);
    fs::path save = f.tmp.path() / "save";
    EXPECT_EQ(f.run(c.details, save), c.want) << c.name;
    // A bad share name is refused before the save folder is created, and listing a missing folder
    // would throw, so the existence check comes first.
    EXPECT_TRUE(!fs::exists(save) || f.entries(save).empty()) << c.name;
    EXPECT_TRUE(f.store.adopted.empty()) << c.name;
  }
}

// adopted lists the expected handovers in the order of the share's files. link_asks counts the
// exports that were allowed to link, whether or not the store did so.
TEST(ExportShare, LinkedFilesAreHandedOverAtTheirFinalPlaces) {
  struct Case {
    const char* what;
    ShareLayout details;
    std::vector<std::string> taken;                     // in the save folder before
    std::function<void(FakeStore&)> setup;
    std::string want;                                   // the export's answer
    std::vector<std::pair<int, std::string>> adopted;   // hash number, path below the save folder
    std::size_t link_asks;
  };
  ShareLayout twice = folder("Twins", {"a.txt", "b/a copy.txt", "c.txt"});
  // The hash numbers become 10, 10 and 12. The second file may not link, so two link requests and
  // two handovers are expected for three files.
  twice.files[1].hash = twice.files[0].hash;
  std::vector<Case> cases;
  cases.push_back({"single file, name taken", single("report.pdf"), {"report.pdf"}, nullptr, "report (1).pdf",
                   {{1, "report (1).pdf"}}, 1});
  cases.push_back({"folder, name taken", folder("Photos", {"a/b.jpg", "c.jpg"}), {"Photos/"}, nullptr, "Photos (1)",
                   {{10, "Photos (1)/a/b.jpg"}, {11, "Photos (1)/c.jpg"}}, 2});
  cases.push_back({"clashing safe names", folder("Set", {"x_", "x_/y.txt"}), {}, nullptr, "Set",
                   {{10, "Set/x_"}, {11, "Set/x_ (1)/y.txt"}}, 2});
  // The second file of one content is a copy: two of the user's files never
  // share the store's one file.
  cases.push_back({"one content twice", twice, {}, nullptr, "Twins", {{10, "Twins/a.txt"}, {12, "Twins/c.txt"}}, 2});
  // The store is still asked to link both files but answers Completed, so there is nothing to hand
  // over.
  cases.push_back({"a store that copied", folder("Dir", {"a", "b"}), {}, [](FakeStore& s) { s.can_link = false; },
                   "Dir", {}, 2});
  // A failed handover is the store's loss, not the export's.
  cases.push_back({"a handover fails", folder("Dir", {"a", "b"}), {},
                   [](FakeStore& s) { s.adopt_errors[hash_of(10)] = "gone"; }, "Dir",
                   {{10, "Dir/a"}, {11, "Dir/b"}}, 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExportFixture f;
    if (c.setup) c.setup(f.store);
    fs::path save = f.tmp.path() / "save";
    fs::create_directories(save);
    for (const std::string& t : c.taken) {
      if (t.back() == '/') {
        fs::create_directories(save / t.substr(0, t.size() - 1));
      } else {
        touch(save / t);
      }
    }
    EXPECT_EQ(f.run(c.details, save), c.want);
    std::vector<std::pair<Bytes32, std::string>> want;
    for (const auto& [h, p] : c.adopted) want.emplace_back(hash_of(h), (save / p).string());
    std::vector<std::pair<Bytes32, std::string>> got;
    for (const auto& [h, p] : f.store.adopted) got.emplace_back(h, p.string());
    // Compares the order as well as the pairs. The paths must be the final ones, since the staging
    // folder is gone when the handover happens.
    EXPECT_EQ(got, want);
    EXPECT_EQ(f.store.link_asks(), c.link_asks);
    for (const auto& [h, p] : c.adopted) EXPECT_EQ(read_file(save / p), "blob" + std::to_string(h)) << p;
  }
}

}  // namespace
}  // namespace zof::app
