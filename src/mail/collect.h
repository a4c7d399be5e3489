#pragma once
// The collection run: one pass over the configured mailbox. It lists the mailbox's UIDs, picks the messages that
// are new since the last run and the failed ones whose next try is due (or the last ones, when the mailbox was never
// collected, changed, or everything is to be read again), fetches each whole without marking it as seen, stores the
// statements of its attachments or links, reports every message that saved something or went wrong, and keeps in
// mail_state.json how far it got, which messages wait for another try, and which statements newer messages stored
// meanwhile: a message tried again never replaces one of those, so the files left are those that storing every
// message in UID order leaves.
// One run at a time works on a state file: a run holds the lock of that file from before it reads it until after
// it has saved it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "store/intake.h"
#include "store/mail_settings.h"
#include "platform/result.h"

namespace mail {

// No run fetches more than this many new messages (or last ones)...
inline constexpr size_t MAX_MESSAGES_PER_RUN = 200;
// ...and, after them, more than this many messages that failed before.
inline constexpr size_t MAX_RETRIES_PER_RUN = 100;
// A failed message is tried again once its last failure is this long ago (or lies in the future: a clock that was
// set back).
inline constexpr std::chrono::hours RETRY_PAUSE{1};
// A message that failed on this many UTC dates is given up.
inline constexpr uint32_t RETRY_DAYS = 7;
// The memory of newer statements (MailboxState::newer) keeps at most this many files per mailbox.
inline constexpr size_t MAX_NEWER_STATEMENTS = 5000;

// The UIDs greater than `last`, in list order, repeats kept.
std::vector<uint32_t> uids_after(std::span<const uint32_t> uids, uint32_t last);

// The server's UIDs in ascending order, each once.
std::vector<uint32_t> listed_uids(std::span<const uint32_t> uids);

// Which messages a run fetches, in the order it fetches them.
struct Selection {
  bool new_mode = false;          // true: new and due messages; false: the last `limit` UIDs
  std::vector<uint32_t> first;    // waiting messages marked `first`, fetched before all others; in the retries' order
  std::vector<uint32_t> uids;     // the new messages (or the last ones), ascending
  std::vector<uint32_t> retries;  // the due retries: fewest failure dates first, then the oldest last failure, then
                                  // the lowest UID
};

// From the listed UIDs (ascending, each once). "new" mode when the mailbox has a state (`state` is not null) and
// re-read all is off: the entries of its retry list marked `first` that the server lists, whatever their pause; the
// first MAX_MESSAGES_PER_RUN other UIDs above its tried_uid; then due entries of its retry list that the server lists
// and that are not new, at most MAX_RETRIES_PER_RUN together with the marked ones. Otherwise the last `limit` UIDs,
// of which the first MAX_MESSAGES_PER_RUN (the oldest) are kept; the rest come in later runs.
Selection select_messages(std::span<const uint32_t> listed, const MailboxState* state, bool reread_all,
                          uint64_t limit, std::chrono::sys_seconds now);

// Forgets what no waiting message of the mailbox needs from its memory of newer statements: the entries at or below
// the lowest waiting UID (all of them when none waits), and past MAX_NEWER_STATEMENTS those of the lowest UIDs (of
// one UID, the first names in byte order).
void forget_newer(MailboxState& state);

// What a run that found another one going on the same state file comes to, as its line or its error.
inline constexpr std::string_view RUN_SKIPPED = "Другой сбор почты ещё идёт — этот запуск пропущен";

// The lock file of the runs on the state file of `state_folder`: "<name>.lock" beside mail_state.json, or beside the
// file it links to.
std::filesystem::path run_lock_file(const std::filesystem::path& state_folder);

// What a run did, beyond its lines.
struct CollectReport {
  // Another run held the lock of the state file: this one read, fetched and wrote nothing, and sent no line.
  bool skipped = false;
  // The statement files the run wrote, or found there with the same bytes, in that order, without repeats: also
  // those of a message that failed after storing them.
  std::vector<std::filesystem::path> paths;
  // Messages given up by this run (they failed on RETRY_DAYS dates).
  size_t given_up = 0;
  // Messages with a statement that could not be written to the output folder.
  size_t unsaved = 0;
  // mail_state.json could not be written: the next run repeats this one's work.
  bool progress_lost = false;
};

// One run with mail_state.json of the program folder, or of `state_folder`, at the time of the system clock or at
// `now`, holding the lock of run_lock_file throughout; when another run holds it, the report is `skipped` at once.
// The error is the text of a failure that kept the run from starting (the lock file: "не удалось открыть файл
// блокировки {path}: {reason}"; a login, password or mailbox that cannot be sent, state file, connection, login,
// mailbox, search, link client).
Result<CollectReport> collect(const Settings& settings, const std::filesystem::path& out_dir, bool reread_all,
                              const LineSink& sink);
Result<CollectReport> collect(const Settings& settings, const std::filesystem::path& out_dir, bool reread_all,
                              const LineSink& sink, const std::filesystem::path& state_folder);
Result<CollectReport> collect(const Settings& settings, const std::filesystem::path& out_dir, bool reread_all,
                              const LineSink& sink, const std::filesystem::path& state_folder,
                              std::chrono::sys_seconds now);

}  // namespace mail
