/*
 * Checks the way of a deep link from text to ticket, queue and event, and the registry values that
 * register the scheme on Windows. Links are parsed by the real Url class, and RecordingSink stands
 * in for the window by storing what it is sent. The registry test only compares computed strings,
 * so it touches no registry.
 */
#include "app/deeplink/deep_link.hpp"

#include <gtest/gtest.h>

#include "app/deeplink/scheme_registration.hpp"

namespace zof::app {
namespace {

struct RecordingSink : AppEventSink {
  std::vector<std::pair<std::string, json::value>> events;
  bool emit(std::string_view event, const json::value& payload) override {
    // Stores an owned string, since the view need not outlive the call.
    events.emplace_back(std::string(event), payload);
    return true;
  }
};

std::optional<std::string> ticket_of(std::string_view link) {
  auto url = Url::parse(link);
  EXPECT_TRUE(url.ok()) << link;
  // EXPECT records the failure but does not stop, so this return keeps a failed parse from being
  // dereferenced.
  if (!url.ok()) return std::nullopt;
  return ticket_from_deep_link(*url);
}

TEST(DeepLink, TicketExtraction) {
  struct Case {
    const char* link;
    std::optional<std::string> ticket;
  };
  // Values are form-decoded before whitespace goes: blob%20aa+aa%09bb%0Acc becomes blob, aa, aa,
  // bb and cc with a space, a space, a tab and a line break between them, then blobaaaabbcc. A
  // bare ticket without an equals sign counts as an empty value, and zof:receive has no host at
  // all.
  const Case cases[] = {
      {"zof://receive?ticket=blobaaaa", "blobaaaa"},
      {"ZOF://receive?ticket=blobaaaa", "blobaaaa"},
      {"zof://receive/?ticket=blobaaaa", "blobaaaa"},
      {"zof://receive:99?ticket=blobaaaa", "blobaaaa"},
      {"zof://user:pw@receive/some/path?ticket=blobaaaa", "blobaaaa"},
      // Whitespace of every kind is removed: escaped space, plus, tab, line break.
      {"zof://receive?ticket=blob%20aa+aa%09bb%0Acc", "blobaaaabbcc"},
      {"zof://receive?ticket=blob%E2%80%83aaaa", "blobaaaa"},  // U+2003 em space
      {"zof://receive?other=1&ticket=blobaaaa&ticket=blobbbbb", "blobaaaa"},
      {"zof://receive?&&ticket=blobaaaa", "blobaaaa"},
      {"zof://receive?ticket=a=b", "a=b"},
      // Only the first "ticket" counts, even when it is empty.
      {"zof://receive?ticket=&ticket=blobaaaa", std::nullopt},
      {"zof://receive?ticket=%20+", std::nullopt},
      {"zof://receive?ticket", std::nullopt},
      {"zof://receive?tickets=blobaaaa", std::nullopt},
      {"zof://receive", std::nullopt},
      {"zof://Receive?ticket=blobaaaa", std::nullopt},
      {"zof://send?ticket=blobaaaa", std::nullopt},
      {"zof:receive?ticket=blobaaaa", std::nullopt},
      {"https://receive?ticket=blobaaaa", std::nullopt},
      {"http://example.com/#blobaaaa", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ticket_of(c.link), c.ticket) << c.link;
}

TEST(DeepLink, HandledLinksAreQueuedAndAnnouncedInOrder) {
  PendingTickets pending;
  RecordingSink sink;
  std::vector<Url> urls;
  // The middle link has the wrong host, so it must leave neither an event nor a queue entry, and
  // the order of the other two must hold.
  for (const char* link : {"zof://receive?ticket=blobone", "zof://send?ticket=blobx", "zof://receive?ticket=blobtwo"}) {
    urls.push_back(*Url::parse(link));
  }
  handle_deep_links(urls, pending, &sink);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].first, "zof-open-url");
  EXPECT_EQ(sink.events[0].second, json::value("blobone"));
  EXPECT_EQ(sink.events[1].second, json::value("blobtwo"));

  EXPECT_EQ(json::serialize(take_pending_tickets(pending)), R"(["blobone","blobtwo"])");
  // The first take emptied the queue, so nothing is delivered twice.
  EXPECT_EQ(json::serialize(take_pending_tickets(pending)), "[]");
  // Without a window the ticket is still queued.
  handle_deep_links(std::span<const Url>(urls.data(), 1), pending, nullptr);
  EXPECT_EQ(json::serialize(take_pending_tickets(pending)), R"(["blobone"])");
}

// Only the element right after the program path is looked at, so a link behind --flag gives
// nothing.
TEST(DeepLink, LaunchArgumentsGiveTheFirstArgumentsLinkOnly) {
  struct Case {
    std::vector<std::string> argv;
    std::size_t links;
  };
  const Case cases[] = {
      {{"zof"}, 0},
      {{"zof", "zof://receive?ticket=blobaaaa"}, 1},
      {{"zof", "ZOF://receive?ticket=blobaaaa"}, 1},
      {{"zof", "not a url"}, 0},
      {{"zof", "https://example.com/"}, 0},
      {{"zof", "--flag", "zof://receive?ticket=blobaaaa"}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(deep_links_from_launch_args(c.argv).size(), c.links) << c.argv.back();
}

TEST(DeepLink, SchemeRegistryValues) {
  for (const wchar_t* path : {L"C:\\Program Files\\zof\\zof.exe", L"\\\\?\\C:\\Program Files\\zof\\zof.exe"}) {
    auto values = scheme_registry_values(path, L"com.tolva.zof");
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].key, L"Software\\Classes\\zof");
    // An empty name stands for the key's default value.
    EXPECT_EQ(values[0].name, L"");
    EXPECT_EQ(values[0].data, L"URL:com.tolva.zof protocol");
    EXPECT_EQ(values[1].name, L"URL Protocol");
    EXPECT_EQ(values[1].data, L"");
    EXPECT_EQ(values[2].key, L"Software\\Classes\\zof\\DefaultIcon");
    EXPECT_EQ(values[2].data, L"C:\\Program Files\\zof\\zof.exe,0");
    EXPECT_EQ(values[3].key, L"Software\\Classes\\zof\\shell\\open\\command");
    // The path contains a space, so without the quotes the command would split at Program.
    EXPECT_EQ(values[3].data, L"\"C:\\Program Files\\zof\\zof.exe\" \"%1\"");
  }
}

}  // namespace
}  // namespace zof::app
