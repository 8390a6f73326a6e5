// What a receiver accepts from a sender: the collection's metadata entry and
// file entries, and the share described by the metadata record (names, counts,
// sizes). Pure rules, separate from the network steps that fetch their input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/export/layout.hpp"
#include "app/peer/share_record.hpp"
#include "app/ticket/ticket.hpp"
#include "base/error.hpp"
#include "store/collection.hpp"

namespace zof::app {

// Empty for a full ticket; for a short one (no relay, no address) the hint
// appended to the connect messages, beginning with a space.
inline constexpr std::string_view kShortTicketHint =
    " This is a short ticket, which finds the sender over discovery (DNS/relays). If a full ticket from the same "
    "sender works but this fails, your network may be filtering DNS.";
std::string short_ticket_hint(const ticket::Ticket& ticket);

struct CollectionParts {
  blake3::Hash metadata;                       // the first "zof-metadata.json" entry's blob
  std::vector<store::CollectionEntry> files;   // every other entry, in order
};

// Fails with "ticket is missing file details" or "unsupported share: no files".
Result<CollectionParts> split_collection(std::vector<store::CollectionEntry> entries);

// Checks the record's name and the entries against each other. One entry
// named like the share is a single file; anything else is a folder. Failures:
// "sender provided an unsafe file name", "sender provided an empty file name",
// "share contents are inconsistent".
Result<ShareLayout> describe_share(const peer::ShareRecord& record, const std::vector<store::CollectionEntry>& files);

}  // namespace zof::app
