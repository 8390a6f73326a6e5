// Share preparation: the folder walk, refusals with their messages, what the
// collection and the result hold, tickets of both kinds and the fixed port.
#include "app/share/prepare.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/cache/in_use.hpp"
#include "app/peer/share_record.hpp"
#include "app/share/share_service.hpp"
#include "app/share/share_test_support.hpp"

namespace zof::share {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Runs share preparation against real files in temporary folders and compares its outcome with
// exact texts. The walk and the path helper are called directly, while the rest goes through a
// whole preparation, mostly driven by tables whose cases build their own files. A prepared share
// is examined from both ends: the ticket handed to the user, and the store, router and refresh
// behind the handle. A share that came up has to be torn down before its queue is drained, because
// the handle keeps the share running until then.
std::vector<std::string> relative_names(const std::vector<FolderFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.relative.string());
  return out;
}

// Byte order puts '.' (0x2E) before capitals (0x41 on) and those before small letters (0x61 on).
// So ".hidden" leads, "C/y.txt" comes before "a/...", and inside "a" the folder "b" is walked
// before "x.txt".
TEST(WalkFolder, DepthFirstInByteOrderLeavingLinksOut) {
  TempDir dir;
  const fs::path root = dir / "share";
  // The names are created in an order other than the expected one, so the sorting has to come from
  // the walk and not from the directory listing.
  for (const char* f : {"b.txt", "A.txt", "a/x.txt", "a/b/deep.txt", "C/y.txt", ".hidden"}) {
    fs::create_directories((root / f).parent_path());
    store::testing::write_file(root / f, as_bytes(f));
  }
  fs::create_directories(root / "empty" / "inner");
  // One link to a file, one to a folder and one to nothing. Following "dirlink" would list the
  // files of "a" twice, and failing on "dangling" would spoil a folder that is otherwise fine.
  fs::create_symlink(root / "b.txt", root / "link.txt");
  fs::create_directory_symlink(root / "a", root / "dirlink");
  fs::create_symlink(root / "nowhere", root / "dangling");

  auto walked = walk_folder(root);
  ASSERT_TRUE(walked.ok()) << walked.error().to_string();
  const std::vector<std::string> want = {".hidden", "A.txt", "C/y.txt", "a/b/deep.txt", "a/x.txt", "b.txt"};
  EXPECT_EQ(relative_names(*walked), want);
  for (const auto& f : *walked) EXPECT_EQ(f.absolute, root / f.relative);
}

// The message carries only the directory; the reason given by the file system has to be reachable
// through cause(), so both are checked.
TEST(WalkFolder, AFolderThatCannotBeListedIsNamed) {
  TempDir dir;
  auto walked = walk_folder(dir / "missing");
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().message(), "cannot list '" + (dir / "missing").string() + "'");
  ASSERT_NE(walked.error().cause(), nullptr);
}

// A trailing "." is skipped like a separator, so "photos/." still gives "photos". A trailing ".."
// gives none, since the name it leads to does not stand in the path.
TEST(LastComponent, IgnoresTrailingSeparatorsAndHasNoneForRoots) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/home/me/photos", "photos"}, {"/home/me/photos/", "photos"}, {"photos//", "photos"},
      {"./report.pdf", "report.pdf"}, {"photos/.", "photos"},      {"/", std::nullopt},
      {"", std::nullopt},             {".", std::nullopt},          {"photos/..", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(last_component(path), want) << path;
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class Prepare : public ShareTest {};

TEST_F(Prepare, RefusesWithItsMessages) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // builds the path to share
    std::string message;             // "{}" stands for the path
    bool workspace_left;             // created before the failure (and left for a later prune)
  };
  // The builders capture by reference and run inside the loop, one per case, so a case's files
  // appear only when its turn comes. The order of refusals shows in the last column: a missing
  // path or a link fails before any workspace exists, while bad names, folders without files and
  // failed imports are found after it was created.
  const std::vector<Case> cases = {
      {"missing path", [&] { return files / "nope"; }, "cannot access '{}': no such file", false},
      {"link to a file",
       [&] {
         // The link's target is a good regular file, so the refusal can only be about the link
         // itself.
         fs::create_symlink(write("target.txt", "x"), files / "file-link");
         return files / "file-link";
       },
       "sharing symlinks is not supported; pick the real file or folder", false},
      {"link to a folder",
       [&] {
         write("dir/inner.txt", "x");
         fs::create_directory_symlink(files / "dir", files / "dir-link");
         return files / "dir-link";
       },
       "sharing symlinks is not supported; pick the real file or folder", false},
      {"only empty folders",
       [&] {
         fs::create_directories(files / "empty" / "x" / "y");
         fs::create_directories(files / "empty" / "z");
         return files / "empty";
       },
       "folder 'empty' has no files to share", true},
      {"only a link inside",
       [&] {
         fs::create_directories(files / "links");
         fs::create_symlink(write("elsewhere.txt", "x"), files / "links" / "l.txt");
         return files / "links";
       },
       "folder 'links' has no files to share", true},
      {"a root", [] { return fs::path("/"); }, "folder name must be valid UTF-8", true},
      {"file name not UTF-8", [&] { return write("\xff.bin", "x"); }, "filename must be valid UTF-8", true},
      {"folder name not UTF-8",
       [&] {
         // The bytes 0xFE and 0xFF never occur in UTF-8, so one of them makes a name invalid. The
         // hex escape ends at the '/' because that is no hex digit.
         write("\xfe/inner.txt", "x");
         return files / "\xfe";
       },
       "folder name must be valid UTF-8", true},
      {"a name inside not UTF-8",
       [&] {
         write("names/ok.txt", "x");
         // The bad name lies one level down beside a good one: a single invalid name anywhere
         // below the folder refuses the whole share.
         write("names/sub/\xff.txt", "x");
         return files / "names";
       },
       "folder names must be valid UTF-8", true},
      {"a FIFO",
       [&] {
         // A FIFO is neither a folder nor a link, so it gets as far as the import, which turns it
         // down. EXPECT is used because ASSERT returns without a value, which a lambda that
         // returns a path cannot do.
         EXPECT_EQ(::mkfifo((files / "pipe").c_str(), 0600), 0);
         return files / "pipe";
       },
       "failed to import file: '{}' is not a regular file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Failed preparations leave their workspace behind, so the earlier case's folder has to go
    // first. Otherwise the count below would be 2 after two such cases.
    for (const auto& w : workspaces_in(tmp.path())) fs::remove_all(w);
    const fs::path path = c.make();
    // Capturing starts before the preparation, because the relay line that is looked for below is
    // written while the endpoint is being bound.
    StderrCapture err(scratch / "err.txt");
    auto [tx, rx] = make_queue<app::TransferEvent>();
    auto share = prepare(path, TicketKind::Full, std::move(tx));
    ASSERT_FALSE(share.ok());
    std::string want = c.message;
    // The path is known only after make() has run, so it is filled in here. Messages without "{}"
    // stay as they are.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path.string());
    EXPECT_EQ(share.error().to_string(), want);
    EXPECT_EQ(workspaces_in(tmp.path()).size(), c.workspace_left ? 1u : 0u);
    // Before the workspace there was no endpoint either (binding one names its relays).
    EXPECT_EQ(err.contains("using custom relays"), c.workspace_left) << err.text();
    // The failed preparation let go of the share's queue.
    EXPECT_TRUE(rx.closed_and_empty());
  }
}

struct Expected {
  std::vector<std::string> names;  // after "zof-metadata.json"
  // Compared as text, so the order of keys and the lack of spaces count too. "sizes" runs parallel
  // to `names`, and "size" is its sum: for "mixed" 1+4+3+2 = 10.
  std::string record;
};

TEST_F(Prepare, ImportsByReferenceIntoTheCollection) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    Expected want;
  };
  const std::string thousand(1000, 'r');
  const std::vector<Case> cases = {
      {"one file", [&] { return write("report.pdf", thousand); },
       {{"report.pdf"}, R"({"name":"report.pdf","size":1000,"files":1,"sizes":[1000]})"}},
      {"an empty file", [&] { return write("empty.txt", ""); },
       {{"empty.txt"}, R"({"name":"empty.txt","size":0,"files":1,"sizes":[0]})"}},
      {"a folder in byte order, links and empty folders left out",
       [&] {
         write("mixed/b.txt", "bb");
         write("mixed/A.txt", "A");
         write("mixed/a/x.txt", "xxx");
         write("mixed/C/y.txt", "yyyy");
         fs::create_directories(files / "mixed" / "nothing");
         // The link points at a file that is shared anyway; "b.txt" must still appear once and its
         // 2 bytes be counted once.
         fs::create_symlink(files / "mixed" / "b.txt", files / "mixed" / "link.txt");
         return files / "mixed";
       },
       {{"A.txt", "C/y.txt", "a/x.txt", "b.txt"}, R"({"name":"mixed","size":10,"files":4,"sizes":[1,4,3,2]})"}},
      {"a folder given with a trailing separator",
       [&] {
         // Equal content means equal hashes, yet both names stay in the collection and both sizes
         // count: 4+4 = 8.
         write("slash/same.txt", "same");
         write("slash/twin.txt", "same");
         return fs::path((files / "slash").string() + "/");
       },
       {{"same.txt", "twin.txt"}, R"({"name":"slash","size":8,"files":2,"sizes":[4,4]})"}},
      // Names that are ordinary here but that every receiver refuses: a
      // backslash, and a drive-like "C:" at the start of a name.
      {"a file with a backslash", [&] { return write("a\\b.bin", "ab"); },
       {{"a_b.bin"}, R"({"name":"a_b.bin","size":2,"files":1,"sizes":[2]})"}},
      {"a file that looks like a drive", [&] { return write("C:report.txt", "r"); },
       {{"C_report.txt"}, R"({"name":"C_report.txt","size":1,"files":1,"sizes":[1]})"}},
      {"a folder of such names",
       [&] {
         // A colon is replaced only after a single letter at the start of a component: "z:a.txt"
         // becomes "z_a.txt", even inside a folder, but "ab:c.txt" keeps its colon. In "d:\e" both
         // characters change, which gives "d__e".
         write("C:stuff/x\\y.txt", "x");
         write("C:stuff/d:\\e/z:a.txt", "zz");
         write("C:stuff/ab:c.txt", "abc");
         return files / "C:stuff";
       },
       {{"ab:c.txt", "d__e/z_a.txt", "x_y.txt"}, R"({"name":"C_stuff","size":6,"files":3,"sizes":[3,2,1]})"}},
      // The mapping makes two names of one folder equal: the name that needed
      // no change keeps it, the other takes the next free one, a folder as
      // well as a file.
      {"names that the mapping makes equal",
       [&] {
         // The entries stay in the order of the names on disk, not of the mapped ones. A backslash
         // (0x5C) sorts before '_' (0x5F), so "a\b" and "a\c" come first and appear as "a_b (1)"
         // and "a_c (1)". The contents are 1 to 4 bytes long, so the sizes show which file got
         // which name.
         write("clash/a\\b", "1");
         write("clash/a\\c/x.txt", "22");
         write("clash/a_b", "333");
         write("clash/a_c", "4444");
         return files / "clash";
       },
       {{"a_b (1)", "a_c (1)/x.txt", "a_b", "a_c"}, R"({"name":"clash","size":10,"files":4,"sizes":[1,2,3,4]})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    auto [tx, rx] = make_queue<app::TransferEvent>();
    auto share = prepare(path, TicketKind::Id, std::move(tx));
    ASSERT_TRUE(share.ok()) << share.error().to_string();
    // A reference into the share that the handle owns; it must not be used once the handle has
    // been moved into the teardown.
    const ServedShare& s = served(share->handle);
    const Bytes32 root = root_of(share->result.ticket);
    // The hash in the ticket has to be the one the share's tag protects, or receivers would ask
    // for a collection that the store is free to drop.
    EXPECT_EQ(s.root_tag.hash().bytes, root);
    EXPECT_EQ(s.root_tag.format(), store::BlobFormat::HashSeq);

    auto entries = store::load_collection(*s.store, blake3::Hash{root});
    ASSERT_TRUE(entries.ok()) << entries.error().to_string();
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    std::vector<std::string> want_names = {"zof-metadata.json"};
    want_names.insert(want_names.end(), c.want.names.begin(), c.want.names.end());
    EXPECT_EQ(names, want_names);
    // A wrong list of names does not stop the test, so this guards the access to entry 0 below.
    ASSERT_FALSE(entries->empty());
    EXPECT_EQ(blob_text(*s.store, (*entries)[0].hash), c.want.record);
    // The files were referenced where they are, not copied into the workspace.
    for (std::size_t i = 1; i < entries->size(); ++i) {
      // Entry 0 is left out because the metadata record is made by the preparation and has no file
      // that it could refer to.
      const store::BlobInfo info = s.store->info((*entries)[i].hash);
      EXPECT_EQ(info.state, store::BlobState::Complete) << names[i];
      EXPECT_TRUE(info.reference) << names[i];
    }
    teardown(std::move(share->handle));
    (void)drain(rt, rx);
  }
}

TEST_F(Prepare, TicketKindsFingerprintAndPort) {
  struct Case {
    const char* name;
    TicketKind kind;
    bool fixed_port;
  };
  const std::vector<Case> cases = {
      {"id, random ports", TicketKind::Id, false},
      {"full, random ports", TicketKind::Full, false},
      {"full, fixed port", TicketKind::Full, true},
  };
  write("report.txt", "report");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty for random ports, and the result must then report no port at all rather than the
    // one that was picked.
    std::optional<std::uint16_t> fixed;
    if (c.fixed_port) {
      fixed = free_udp_port();
      env.set("ZOF_PORT", std::to_string(*fixed));
    } else {
      // Set explicitly, so a value from an earlier case or from the caller's environment cannot
      // decide the port.
      env.set("ZOF_PORT", "0");
    }
    // Every case waits this out in full since no relay answers; the limit also appears in the
    // expected line as "1s".
    timings.online_wait = 1s;
    StderrCapture err(scratch / "err.txt");
    auto [tx, rx] = make_queue<app::TransferEvent>();
    auto share = prepare(files / "report.txt", c.kind, std::move(tx));
    ASSERT_TRUE(share.ok()) << share.error().to_string();
    // The relay cannot be reached, so the online wait runs out and says so.
    EXPECT_TRUE(err.contains("zof: endpoint online probe timed out after 1s; continuing\n")) << err.text();

    const app::ShareResult& r = share->result;
    EXPECT_EQ(r.port, fixed);
    auto t = ticket::parse_ticket(r.ticket);
    ASSERT_TRUE(t.ok()) << r.ticket;
    const auto endpoint = served(share->handle).router->endpoint();
    EXPECT_EQ(t->endpoint_id, endpoint->id());
    // The fingerprint is the endpoint id in hex, two digits per byte, so 32 bytes give the 64
    // characters checked next.
    EXPECT_EQ(r.fingerprint, to_hex(endpoint->id()));
    EXPECT_EQ(r.fingerprint.size(), 64u);
    EXPECT_EQ(t->format, ticket::BlobFormat::HashSeq);
    EXPECT_FALSE(t->relay_url.has_value());
    // An id ticket names only the endpoint, so a change of address cannot make it outdated and no
    // refresh is started for it.
    if (c.kind == TicketKind::Id) {
      EXPECT_TRUE(t->direct_addresses.empty());
      EXPECT_FALSE(served(share->handle).refresh.has_value());
    } else {
      const auto bound = endpoint->bound_sockets();
      if (fixed) {
        EXPECT_EQ(bound.at(0).port, *fixed);
      }
      // Only addresses that another computer can use: never loopback or
      // link-local, each on its family's bound port.
      EXPECT_FALSE(t->direct_addresses.empty()) << r.ticket;
      for (const SocketAddr& a : t->direct_addresses) {
        // IPv4 and IPv6 may be bound to different ports, so an address is compared with the socket
        // of its own family and not simply with the first one.
        auto same_family = std::find_if(bound.begin(), bound.end(), [&](const SocketAddr& b) { return b.is_v4() == a.is_v4(); });
        ASSERT_NE(same_family, bound.end()) << a.to_string();
        EXPECT_EQ(a.port, same_family->port) << a.to_string();
        EXPECT_FALSE(a.is_loopback() || a.is_link_local()) << a.to_string();
      }
      EXPECT_TRUE(served(share->handle).refresh.has_value());
    }
    teardown(std::move(share->handle));
    (void)drain(rt, rx);
  }
}

TEST_F(Prepare, TheServiceAnswersTheCommandsResultAndTearsDown) {
  write("report.txt", "report");
  auto service = make_share_service(timings);
  auto [tx, rx] = make_queue<app::TransferEvent>();
  // The kind arrives as text here; that "full" was understood shows further down, where the share
  // has a ticket refresh.
  auto prepared = run(rt, service->prepare(app::ShareRequest{(files / "report.txt").string(), "full"}, std::move(tx)));
  ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
  const json::object answer = app::to_json(prepared->result);
  ASSERT_EQ(answer.size(), 3u);
  // Stepping through the members checks their order as well as their names. The port is present as
  // null, not left out, when none was fixed.
  auto it = answer.begin();
  EXPECT_EQ(it++->key(), "ticket");
  EXPECT_EQ(it++->key(), "fingerprint");
  EXPECT_EQ(it->key(), "port");
  EXPECT_TRUE(it->value().is_null());
  EXPECT_TRUE(ticket::parse_ticket(answer.at("ticket").as_string()).ok());
  EXPECT_TRUE(served(prepared->handle).refresh.has_value());  // "full"
  EXPECT_EQ(workspaces_in(tmp.path()).size(), 1u);

  // The service and the handle are passed as parameters because a coroutine keeps those in its own
  // frame, whereas captures would live in the lambda object.
  run(rt, [](std::shared_ptr<app::ShareService> s, app::ShareHandle h) -> Task<bool> {
    auto t = s->teardown(std::move(h));
    co_await std::move(t);
    co_return true;
  }(service, std::move(prepared->handle)));
  EXPECT_TRUE(workspaces_in(tmp.path()).empty());
  EXPECT_EQ(event_texts(drain(rt, rx)), std::vector<std::string>{});
}

}  // namespace
}  // namespace zof::share
