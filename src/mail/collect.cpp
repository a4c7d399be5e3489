#include "mail/collect.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "store/dates.h"
#include "store/program_dir.h"
#include "mail/imap.h"
#include "mail/links.h"
#include "mail/message.h"
#include "mail/sendable_settings.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/mime.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace mail {

namespace {

using Paths = std::vector<std::filesystem::path>;
using std::chrono::sys_seconds;

// What the run carries from one message to the next.
struct RunState {
  std::optional<std::string> problem;  // the last failure worth repeating in the closing line
  CollectReport report;
  std::set<uint32_t> tried;  // every UID fetched (or tried to) by this run
};

// How one message ended.
struct MessageResult {
  bool ok = true;
  // The failure as the message's line names it after "Письмо UID {}: ".
  std::string reason;
  bool unparsable = false;     // the fetched bytes are no message
  bool output_failed = false;  // a statement could not be written to the output folder
  Paths stored;                // the files it wrote or found with the same bytes, also when it failed
  // The failure, when the FETCH got no reply of its own (ImapConn::answered): the connection failed, or the server
  // said BYE, before its tagged line or a byte of the body came.
  std::optional<std::string> unanswered;
};

MessageResult failed(std::string reason) { return {.ok = false, .reason = std::move(reason)}; }

void add_unique(Paths& paths, const std::filesystem::path& path) {
  if (std::ranges::find(paths, path) == paths.end()) paths.push_back(path);
}

// Fetches, parses and stores one message, leaving the paths `kept` names as they are, and reports what it saved.
MessageResult process_message(ImapConn& conn, uint32_t uid, const LinkClient& client,
                              const std::filesystem::path& out_dir, const KeptForNewer& kept, const LineSink& sink,
                              RunState& run) {
  std::optional<std::string> unreadable;
  Result<ImapResponse> fetched = conn.command(fmt::format("UID FETCH {} BODY.PEEK[]", uid));
  if (!fetched) {
    unreadable = std::move(fetched.error());
  } else if (fetched->literals.empty()) {
    unreadable = fmt::format("письмо UID {}: сервер не вернул содержимое", uid);
  }
  if (unreadable) {
    MessageResult result = failed(fmt::format("не удалось прочитать ({})", *unreadable));
    if (!conn.answered()) result.unanswered = unreadable;
    run.problem = std::move(unreadable);
    return result;
  }

  // Attachments are decoded only when looked at: most are not statements, and their first bytes tell.
  Result<platform::mime::Message> message =
      platform::mime::parse(std::move(fetched->literals.front()), platform::mime::ContentOf::OnDemand);
  fetched.value() = {};
  if (!message) {
    MessageResult result = failed("не удалось разобрать");
    result.unparsable = true;
    return result;
  }
  const std::string subject = message->subject.value_or("(без темы)");
  const std::optional<std::string> hint = sender_bank_hint(*message);

  MessageOutcome outcome;
  outcome.kept = kept;
  save_attachments(*message, out_dir, hint, outcome);
  if (outcome.paths.empty()) follow_links(*message, client, out_dir, hint, outcome);

  // A file written stays on disk whatever happens after it, so the report lists it even when the message fails.
  if (!outcome.paths.empty() || !outcome.stored.empty()) {
    sink(fmt::format("Письмо UID {}: {}", uid, platform::peer_excerpt(subject)));
    for (std::string& line : outcome.lines) sink(std::move(line));
    for (const auto& path : outcome.stored) add_unique(run.report.paths, path);
  }
  // A message that saved statements still counts as failed when one of its links failed: it is read again later,
  // so that the statement behind that link is not lost (a file saved now is then found identical and kept).
  MessageResult result;
  if (outcome.error) {
    result = failed(*outcome.error);
    result.output_failed = outcome.output_failed;
    run.problem = std::move(outcome.error);
  }
  result.stored = std::move(outcome.stored);
  return result;
}

RetryEntry* retry_entry(MailboxState& state, uint32_t uid) {
  auto entry = std::ranges::lower_bound(state.retry, uid, {}, &RetryEntry::uid);
  return entry != state.retry.end() && entry->uid == uid ? &*entry : nullptr;
}

// Counts the UTC date of `now` among those the entry failed on, unless it is one of them: a clock set back and
// forth across midnight adds no third date. An entry counted by an older version lists no dates; the date of its
// last failure is one of them once it has any.
void count_date(RetryEntry& entry, sys_seconds now) {
  if (entry.dates.empty() && entry.days > 0) entry.dates.push_back(sber::utc_date_text(entry.last));
  std::string date = sber::utc_date_text(now);
  if (std::ranges::find(entry.dates, date) != entry.dates.end()) return;
  entry.dates.push_back(std::move(date));
  ++entry.days;
}

// A failed message: its place on the retry list, the UTC dates it failed on, and its line; given up once it failed
// on RETRY_DAYS dates. With `listed_anew` off, a message not on the list yet stays off it.
void note_failure(MailboxState& state, uint32_t uid, const MessageResult& result, bool listed_anew,
                  sys_seconds now, const LineSink& sink, CollectReport& report) {
  auto entry = std::ranges::lower_bound(state.retry, uid, {}, &RetryEntry::uid);
  const bool on_list = entry != state.retry.end() && entry->uid == uid;
  if (on_list || listed_anew) {
    if (!on_list) entry = state.retry.insert(entry, RetryEntry{.uid = uid, .since = now, .last = now, .days = 0});
    // A full disk or a file in the way is not the message's fault: such a failure keeps it waiting but does not
    // bring it nearer to being given up.
    if (!result.output_failed) count_date(*entry, now);
    entry->last = now;
    if (entry->days >= RETRY_DAYS) {
      sink(fmt::format("Письмо UID {}: {} — больше не повторяю: ошибка с {}, дней: {}", uid, result.reason,
                       sber::utc_date_text(entry->since), entry->days));
      state.retry.erase(entry);
      ++report.given_up;
      return;
    }
  }
  if (result.unparsable) {
    sink(fmt::format("Письмо UID {}: не удалось разобрать, пропускаю", uid));
  } else {
    sink(fmt::format("Письмо UID {}: {} — повторю в следующий раз", uid, result.reason));
  }
}

// A FETCH that got no reply of its own after others on the same connection did: the connection failed, not the
// message. A new message stays untried and off the list; a waiting one keeps its entry as it is and comes first in
// the next run that fetches new mail.
void note_connection_lost(MailboxState& state, uint32_t uid, const std::string& why, const LineSink& sink) {
  if (RetryEntry* entry = retry_entry(state, uid)) entry->first = true;
  sink(fmt::format("Соединение потеряно перед письмом UID {} ({}) — его и остальные прочитаю в следующий раз", uid,
                   why));
}

void drop_retry(MailboxState& state, uint32_t uid) {
  std::erase_if(state.retry, [uid](const RetryEntry& entry) { return entry.uid == uid; });
}

// The paths that the memory of newer statements gives to a UID above `uid`.
KeptForNewer kept_for_newer(const MailboxState& state, uint32_t uid) {
  return [&state, uid](const std::filesystem::path& path) {
    const auto it = state.newer.find(statement_place(path));
    return it != state.newer.end() && it->second > uid;
  };
}

// After a message's place on the retry list is settled: what it stored, when a lower UID waits, is kept for it.
void remember_newer(MailboxState& state, uint32_t uid, const Paths& stored) {
  const bool lower_waits = std::ranges::any_of(state.retry, [uid](const RetryEntry& entry) { return entry.uid < uid; });
  if (lower_waits) {
    for (const auto& path : stored) {
      uint32_t& kept = state.newer[statement_place(path)];
      kept = std::max(kept, uid);
    }
  }
  forget_newer(state);
}

// Why the stored state of the mailbox speaks of other messages than the server's, if it does: another UIDVALIDITY,
// another account, or (for a state kept without either) a checkpoint above every UID the server lists.
std::optional<std::string> mailbox_change(const MailboxState& stored, std::optional<uint32_t> uid_validity,
                                          const std::string& account, std::span<const uint32_t> listed) {
  if (stored.uid_validity && uid_validity && *stored.uid_validity != *uid_validity) {
    return fmt::format("UIDVALIDITY {} вместо {}", *uid_validity, *stored.uid_validity);
  }
  if (stored.account && *stored.account != account) {
    return fmt::format("учётная запись {} вместо {}", platform::peer_excerpt(account),
                       platform::peer_excerpt(*stored.account));
  }
  const uint32_t highest = listed.empty() ? 0 : listed.back();
  if (!stored.uid_validity && !stored.account && stored.tried_uid > highest) {
    return fmt::format("сохранённый UID {} выше всех писем папки", stored.tried_uid);
  }
  return std::nullopt;
}

// The highest UID up to which the run tried every listed UID above `tried`.
uint32_t tried_through(std::span<const uint32_t> listed, uint32_t tried, const std::set<uint32_t>& tried_now) {
  for (auto it = std::ranges::upper_bound(listed, tried); it != listed.end() && tried_now.contains(*it); ++it) {
    tried = *it;
  }
  return tried;
}

sys_seconds system_now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

}  // namespace

std::filesystem::path run_lock_file(const std::filesystem::path& state_folder) {
  const std::filesystem::path state = state_folder / std::filesystem::path(CHECKPOINT_FILE);
  // A link to nowhere keeps its lock beside itself; the run then fails on reading it.
  std::filesystem::path locked = platform::link_target(state).value_or(state);
  locked += ".lock";
  return locked;
}

std::vector<uint32_t> uids_after(std::span<const uint32_t> uids, uint32_t last) {
  std::vector<uint32_t> after;
  for (uint32_t uid : uids) {
    if (uid > last) after.push_back(uid);
  }
  return after;
}

std::vector<uint32_t> listed_uids(std::span<const uint32_t> uids) {
  std::vector<uint32_t> listed(uids.begin(), uids.end());
  std::ranges::sort(listed);
  listed.erase(std::ranges::unique(listed).begin(), listed.end());
  return listed;
}

Selection select_messages(std::span<const uint32_t> listed, const MailboxState* state, bool reread_all,
                          uint64_t limit, sys_seconds now) {
  Selection selection;
  if (state && !reread_all) {
    selection.new_mode = true;
    // Fewest dates first, then the oldest failure: a message just charged goes behind the others of its count, so
    // that one which always fails cannot keep the rest of the list from being tried.
    const auto order = [](const RetryEntry* a, const RetryEntry* b) {
      return std::tie(a->days, a->last, a->uid) < std::tie(b->days, b->last, b->uid);
    };
    // A message marked to come first comes whatever its pause, and before the new ones. One above tried_uid is new
    // mail itself and keeps its place among it: fetched before lower unread UIDs, its statement would be replaced
    // by an older message's, which no memory of newer statements guards, since none of those waits.
    std::vector<const RetryEntry*> marked;
    for (const RetryEntry& entry : state->retry) {
      if (entry.first && entry.uid <= state->tried_uid && std::ranges::binary_search(listed, entry.uid)) {
        marked.push_back(&entry);
      }
    }
    std::ranges::sort(marked, order);
    if (marked.size() > MAX_RETRIES_PER_RUN) marked.resize(MAX_RETRIES_PER_RUN);
    for (const RetryEntry* entry : marked) selection.first.push_back(entry->uid);
    const auto is_marked = [&](uint32_t uid) {
      return std::ranges::any_of(marked, [uid](const RetryEntry* entry) { return entry->uid == uid; });
    };
    selection.uids = uids_after(listed, state->tried_uid);
    std::erase_if(selection.uids, is_marked);
    if (selection.uids.size() > MAX_MESSAGES_PER_RUN) selection.uids.resize(MAX_MESSAGES_PER_RUN);
    std::vector<const RetryEntry*> due;
    for (const RetryEntry& entry : state->retry) {
      const bool listed_now = std::ranges::binary_search(listed, entry.uid);
      const bool selected = entry.first || std::ranges::binary_search(selection.uids, entry.uid);
      const bool rested = now - entry.last >= RETRY_PAUSE || entry.last > now;
      if (listed_now && !selected && rested) due.push_back(&entry);
    }
    std::ranges::sort(due, order);
    if (due.size() > MAX_RETRIES_PER_RUN - marked.size()) due.resize(MAX_RETRIES_PER_RUN - marked.size());
    for (const RetryEntry* entry : due) selection.retries.push_back(entry->uid);
  } else {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(limit, listed.size()));
    const auto first = listed.end() - static_cast<std::ptrdiff_t>(count);
    selection.uids.assign(first, first + static_cast<std::ptrdiff_t>(std::min(count, MAX_MESSAGES_PER_RUN)));
  }
  return selection;
}

void forget_newer(MailboxState& state) {
  if (state.retry.empty()) {
    state.newer.clear();
    return;
  }
  const uint32_t lowest = std::ranges::min(state.retry, {}, &RetryEntry::uid).uid;
  std::erase_if(state.newer, [lowest](const auto& entry) { return entry.second <= lowest; });
  if (state.newer.size() <= MAX_NEWER_STATEMENTS) return;
  std::vector<std::pair<uint32_t, std::string>> by_uid;
  by_uid.reserve(state.newer.size());
  for (const auto& [place, uid] : state.newer) by_uid.emplace_back(uid, place);
  std::ranges::sort(by_uid);
  for (size_t i = 0; i < by_uid.size() - MAX_NEWER_STATEMENTS; ++i) state.newer.erase(by_uid[i].second);
}

Result<CollectReport> collect(const Settings& settings, const std::filesystem::path& out_dir, bool reread_all,
                              const LineSink& sink) {
  return collect(settings, out_dir, reread_all, sink, app::program_dir());
}

Result<CollectReport> collect(const Settings& settings, const std::filesystem::path& out_dir, bool reread_all,
                              const LineSink& sink, const std::filesystem::path& state_folder) {
  return collect(settings, out_dir, reread_all, sink, state_folder, system_now());
}

Result<CollectReport> collect(const Settings& settings, const std::filesystem::path& out_dir, bool reread_all,
                              const LineSink& sink, const std::filesystem::path& state_folder, sys_seconds now) {
  // Held until the run returns: after the state is saved.
  const std::filesystem::path lock_file = run_lock_file(state_folder);
  Result<std::optional<platform::FileLock>> lock = platform::try_lock_file(lock_file);
  if (!lock) {
    return fail(fmt::format("не удалось открыть файл блокировки {}: {}", platform::path_text(lock_file), lock.error()));
  }
  if (!*lock) return CollectReport{.skipped = true};
  // Every time the run keeps must load back, however far off the clock is.
  now = sber::readable_utc_time(now);
  if (Result<void> sendable = check_sendable_settings(settings); !sendable) return fail(std::move(sendable.error()));
  // A state file that cannot be read holds progress the run must not lose: the user mends or removes it first.
  Result<Checkpoint> loaded = Checkpoint::load(state_folder);
  if (!loaded) return fail(std::move(loaded.error()));
  Checkpoint checkpoint = std::move(*loaded);

  Result<ImapConn> conn = ImapConn::connect(settings.host, settings.port);
  if (!conn) return fail(std::move(conn.error()));
  if (Result<void> r = conn->login(settings.user, settings.password); !r) return fail(std::move(r.error()));
  Result<std::optional<uint32_t>> uid_validity = conn->select(settings.mailbox);
  if (!uid_validity) return fail(std::move(uid_validity.error()));
  Result<ImapResponse> search = conn->command("UID SEARCH ALL");
  if (!search) return fail(std::move(search.error()));
  // Ascending and each once, whatever order the server lists them in: the cap then always leaves the newest.
  const std::vector<uint32_t> listed = listed_uids(parse_search_uids(search->text));
  sink(fmt::format("В папке «{}» писем: {}", settings.mailbox, listed.size()));

  const std::string account = fmt::format("{}@{}:{}", settings.user, settings.host, settings.port);
  std::optional<MailboxState> stored;
  if (auto it = checkpoint.mailboxes.find(settings.mailbox); it != checkpoint.mailboxes.end()) stored = it->second;
  MailboxState state = stored.value_or(MailboxState{});
  const std::optional<std::string> change =
      stored ? mailbox_change(*stored, *uid_validity, account, listed) : std::nullopt;
  if (change) {
    sink(fmt::format("Папка «{}» сменилась ({}): просматриваю последние письма, повторов отброшено: {}",
                     platform::one_line(settings.mailbox), *change, stored->retry.size()));
    state = MailboxState{};
  }
  // Read afresh: never collected, or its old UIDs name other messages now.
  const bool afresh = !stored || change;
  // Messages the server no longer lists (deleted or moved away) cannot be tried again; each says so once.
  std::erase_if(state.retry, [&](const RetryEntry& entry) {
    if (std::ranges::binary_search(listed, entry.uid)) return false;
    sink(fmt::format("Письмо UID {}: его больше нет в папке — больше не повторяю", entry.uid));
    return true;
  });
  forget_newer(state);
  if (*uid_validity) state.uid_validity = *uid_validity;
  state.account = account;

  const Selection selection = select_messages(listed, afresh ? nullptr : &state, reread_all, settings.limit, now);
  const bool nothing = selection.first.empty() && selection.uids.empty() && selection.retries.empty();
  if (!selection.new_mode) {
    sink(nothing ? std::string("Новых писем нет.")
                 : fmt::format("Просматриваю последние {} писем…", selection.uids.size()));
  } else {
    sink(selection.uids.empty() ? std::string("Новых писем нет.")
                                : fmt::format("Новых писем: {} (UID > {})", selection.uids.size(), state.tried_uid));
    const size_t retries = selection.first.size() + selection.retries.size();
    if (retries > 0) sink(fmt::format("Повторяю письма с ошибками: {}", retries));
  }

  RunState run;
  if (!nothing) {
    Result<LinkClient> client = build_link_client();
    if (!client) return fail(std::move(client.error()));
    // A re-read does not put back on the list a message that was dealt with before.
    const bool rereading = !afresh && !selection.new_mode;
    bool first_fetch = true;
    for (const std::vector<uint32_t>* uids : {&selection.first, &selection.uids, &selection.retries}) {
      for (uint32_t uid : *uids) {
        const MessageResult result =
            process_message(*conn, uid, *client, out_dir, kept_for_newer(state, uid), sink, run);
        // A run that fetches new mail has fetched a message marked to come first: the mark has done its work.
        if (RetryEntry* entry = retry_entry(state, uid); selection.new_mode && entry) entry->first = false;
        // The first FETCH of a connection answers for its message even without a reply: after the server closed,
        // a write usually lands in the socket's buffer, so whether it was sent cannot be told, and a message on
        // which the server always drops the connection must not hold the rest back for good.
        if (result.unanswered && !first_fetch) {
          note_connection_lost(state, uid, *result.unanswered, sink);
          break;  // a FETCH without a reply of its own leaves the connection spent: the outer loop ends too
        }
        first_fetch = false;
        run.tried.insert(uid);
        if (result.ok) {
          drop_retry(state, uid);
        } else {
          if (result.output_failed) ++run.report.unsaved;
          note_failure(state, uid, result, !rereading || uid > state.tried_uid, now, sink, run.report);
        }
        remember_newer(state, uid, result.stored);
        // A connection that broke off, or whose reply was left half read, serves no further command: the rest
        // wait untouched for the next run.
        if (conn->spent()) break;
      }
      if (conn->spent()) break;
    }
  }
  conn->logout();

  // Never past a message that was not tried: one the cap left out, or one after a broken connection.
  state.tried_uid = afresh ? (run.tried.empty() ? 0 : *run.tried.rbegin())
                           : tried_through(listed, state.tried_uid, run.tried);
  // A changed mailbox is written whatever the run found, so that its old checkpoint is never used again; a mailbox
  // never collected once the run tried something; any other when its progress, its retry list or its memory of
  // newer statements changed.
  const bool write = change || (stored ? state.tried_uid != stored->tried_uid || state.retry != stored->retry ||
                                             state.newer != stored->newer
                                       : !run.tried.empty());
  if (write) {
    checkpoint.mailboxes[settings.mailbox] = std::move(state);
    if (Result<void> saved = checkpoint.save(state_folder); !saved) {
      sink(fmt::format("Не удалось сохранить прогресс: {}", saved.error()));
      run.report.progress_lost = true;
    }
  }
  if (!nothing && run.report.paths.empty()) {
    if (run.problem) sink(fmt::format("Проблемы при разборе: {}", *run.problem));
    sink("Новых выписок нет.");
  }
  return std::move(run.report);
}

}  // namespace mail
