// The read-only queries of the message store: a profile's inbox by filter with
// cursor paging, the head of a ready queue as a short summary, the oldest ready
// cloud notification, every claimed message and the local messages a profile
// has sent. They run on the given store's connection in whatever transaction
// it has open (none, or a read transaction), change nothing, and return
// envelopes in (created_at, id) order. The daemon reads list and sent pages on
// a read-only store of its readers (store_readers.h) and holds the bus lock
// for the others. A zero `now` (Time{}) stands for the current time.
#ifndef VANTLE_STORE_INBOX_H_
#define VANTLE_STORE_INBOX_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "store/message.h"
#include "store/store.h"

namespace vantle::bus {

// The page size used when a limit is outside 1 to kMaxMessageListLimit.
inline constexpr int64_t kDefaultMessageListLimit = 50;
// The largest page size a list query accepts as given.
inline constexpr int64_t kMaxMessageListLimit = 200;

// The filter of the inbox and ready-queue queries.
struct MessageListFilter {
  std::string Profile;           // the recipient profile; always applied (empty matches nothing)
  std::string BotName;           // the recipient bot; empty means any
  std::string State;             // the delivery state; empty means any
  std::string ClaimHolder;       // the claim holder; empty means any
  bool ActiveLeaseOnly = false;  // only rows whose lease is present and after now
  int64_t Limit = 0;             // page size; normalize makes 1..200 of it
  std::string Cursor;            // a message id: the page starts after it; empty: from the start
  std::vector<std::string> Kinds;  // message kinds to match; empty means any

  // Turns a Limit outside 1 to 200 into 50.
  void normalize();
};

// A limit outside 1 to 200 becomes 50; others stay.
int64_t normalizeMessageListLimit(int64_t limit);

// The short view of a ready-queue head.
struct MessageWaitSummary {
  std::string MessageID;  // "message_id"
  std::string Profile;    // "profile"
  std::string BotName;    // "bot_name"
  std::string Kind;       // "kind"
  std::string Source;     // "source": "local" or "vantle"
  std::string CreatedAt;  // "created_at": bus time
  SortedJSON Refs = SortedJSON::object();     // "refs": left out when empty
  std::optional<std::string> LeaseExpiresAt;  // "lease_expires_at": left out when
                                              // absent; never set for a cloud message
};

// The summary in its JSON form, keys in declared order, empty refs and an
// absent lease left out.
OrderedJSON messageWaitSummaryJSON(const MessageWaitSummary& summary);

// The summary of a ready-queue head: the cloud lease of a "vantle" message is
// the daemon's, not the caller's, so it is left out.
MessageWaitSummary messageWaitSummaryFromEnvelope(const MessageEnvelope& envelope);

// The message with that id for that recipient profile; errMessageNotFound()
// when there is none. Reads outside any transaction.
Result<MessageEnvelope> GetInboxMessage(Store& store, std::string_view profile,
                                        std::string_view messageID);

// The profile's messages matching filter after normalising its limit, in
// (created_at, id) order; an empty list when none match.
Result<std::vector<MessageEnvelope>> ListInboxMessages(Store& store, MessageListFilter filter,
                                                       Time now);

// The head of the ready queue that filter selects (its limit normalised), or
// nullopt when the queue is empty. Ready: an unclaimed cloud message whose
// cloud lease is after now, or a local message that is unclaimed or whose
// claim's lease is not after now.
Result<std::optional<MessageWaitSummary>> WaitMessageSummary(Store& store,
                                                             MessageListFilter filter, Time now);

// The oldest unclaimed cloud message of profile (and of botName when not
// empty) whose cloud lease is after now, or nullopt.
Result<std::optional<MessageEnvelope>> WaitCloudNotificationMessage(Store& store,
                                                                    std::string_view profile,
                                                                    std::string_view botName,
                                                                    Time now);

// Every claimed message of every profile, whatever its holder, lease or
// source, in creation order and without limit (start-up and repair only).
Result<std::vector<MessageEnvelope>> ListClaimedMessages(Store& store);

// The local messages senderProfile has sent, after cursor when it is not
// empty, at most limit of them (outside 1 to 200: 50), each in the sender
// view. A send to several recipients is listed once per recipient.
Result<std::vector<MessageEnvelope>> ListSentMessages(Store& store, std::string_view senderProfile,
                                                      int64_t limit, std::string_view cursor);

// The filtered inbox query with filter.Limit as given; readyOnly adds the
// ready predicate at now. Shared by ListInboxMessages and WaitMessageSummary.
Result<std::vector<MessageEnvelope>> listInboxMessages(Database& db, bool readyOnly,
                                                       const MessageListFilter& filter, Time now);

}  // namespace vantle::bus

#endif  // VANTLE_STORE_INBOX_H_
