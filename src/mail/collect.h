#pragma once
// The collection run: one pass over the configured mailbox. It lists the mailbox's UIDs, picks the messages that
// are new since the checkpoint (or the last ones, when there is no checkpoint or everything is to be read again),
// fetches each whole without marking it as seen, stores the statements of its attachments or links, reports every
// message that saved something or went wrong, and moves the mailbox's checkpoint in mail_state.json forward, never
// past a message that failed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "store/intake.h"
#include "store/mail_settings.h"
#include "platform/result.h"

namespace mail {

// No run fetches more than this many messages.
inline constexpr size_t MAX_MESSAGES_PER_RUN = 200;

// The UIDs greater than `last`, in list order, repeats kept.
std::vector<uint32_t> uids_after(std::span<const uint32_t> uids, uint32_t last);

// Which messages a run fetches, from the server's UID list in its order.
struct Selection {
  bool new_mode = false;  // true: the UIDs after the checkpoint; false: the last `limit` UIDs
  std::vector<uint32_t> uids;
  // When the cap left chosen UIDs for a later run: the highest UID the checkpoint may reach, below all of them.
  std::optional<uint32_t> checkpoint_at_most;
};

// "new" mode when the mailbox has a checkpoint and re-read all is off, "last" mode otherwise. Of more than
// MAX_MESSAGES_PER_RUN chosen UIDs the first ones in list order (the oldest) are kept; the rest come in later runs.
Selection select_messages(std::span<const uint32_t> uids, std::optional<uint32_t> checkpoint, bool reread_all,
                          uint64_t limit);

// One run with the checkpoint of the program folder. The paths are the statement files saved by the run, in saving
// order, without repeats; the error is the text of a failure that kept the run from starting (a login, password or
// mailbox that cannot be sent, connection, login, mailbox, search, link client).
Result<std::vector<std::filesystem::path>> collect(const Settings& settings, const std::filesystem::path& out_dir,
                                                   bool reread_all, const LineSink& sink);
// The same with mail_state.json kept in another folder.
Result<std::vector<std::filesystem::path>> collect(const Settings& settings, const std::filesystem::path& out_dir,
                                                   bool reread_all, const LineSink& sink,
                                                   const std::filesystem::path& state_folder);

}  // namespace mail
