#include "mail/collect.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "store/program_dir.h"
#include "mail/imap.h"
#include "mail/links.h"
#include "mail/message.h"
#include "mail/sendable_settings.h"
#include "platform/mime.h"
#include "platform/text.h"

namespace mail {

namespace {

using Paths = std::vector<std::filesystem::path>;

// What the run carries from one message to the next.
struct RunState {
  uint32_t running_max = 0;  // highest UID handled successfully while advancing
  bool advancing = true;     // off from the first failed message on
  std::optional<std::string> problem;  // the last failure worth repeating in the closing line
  Paths paths;                         // saved by the run, in saving order, without repeats
};

void add_unique(Paths& paths, const std::filesystem::path& path) {
  if (std::ranges::find(paths, path) == paths.end()) paths.push_back(path);
}

// Fetches, parses and stores one message; true when it succeeded.
bool process_message(ImapConn& conn, uint32_t uid, const LinkClient& client, const std::filesystem::path& out_dir,
                     const LineSink& sink, RunState& run) {
  std::optional<std::string> unreadable;
  Result<ImapResponse> fetched = conn.command(fmt::format("UID FETCH {} BODY.PEEK[]", uid));
  if (!fetched) {
    unreadable = std::move(fetched.error());
  } else if (fetched->literals.empty()) {
    unreadable = fmt::format("письмо UID {}: сервер не вернул содержимое", uid);
  }
  if (unreadable) {
    sink(fmt::format("Письмо UID {}: не удалось прочитать ({}) — повторю в следующий раз", uid, *unreadable));
    run.problem = std::move(unreadable);
    return false;
  }

  // Attachments are decoded only when looked at: most are not statements, and their first bytes tell.
  Result<platform::mime::Message> message =
      platform::mime::parse(std::move(fetched->literals.front()), platform::mime::ContentOf::OnDemand);
  fetched.value() = {};
  if (!message) {
    sink(fmt::format("Письмо UID {}: не удалось разобрать, пропускаю", uid));
    return false;
  }
  const std::string subject = message->subject.value_or("(без темы)");
  const std::optional<std::string> hint = sender_bank_hint(*message);

  MessageOutcome outcome;
  save_attachments(*message, out_dir, hint, outcome);
  if (outcome.paths.empty()) follow_links(*message, client, out_dir, hint, outcome);

  if (!outcome.paths.empty()) {
    sink(fmt::format("Письмо UID {}: {}", uid, platform::peer_excerpt(subject)));
    for (std::string& line : outcome.lines) sink(std::move(line));
    for (const auto& path : outcome.paths) add_unique(run.paths, path);
  }
  // A message that saved statements still counts as failed when one of its links failed: it is read again next
  // time, so that the statement behind that link is not lost (a file saved now is then found identical and kept).
  if (outcome.error) {
    sink(fmt::format("Письмо UID {}: {} — повторю в следующий раз", uid, *outcome.error));
    run.problem = std::move(outcome.error);
    return false;
  }
  return true;
}

}  // namespace

std::vector<uint32_t> uids_after(std::span<const uint32_t> uids, uint32_t last) {
  std::vector<uint32_t> after;
  for (uint32_t uid : uids) {
    if (uid > last) after.push_back(uid);
  }
  return after;
}

Selection select_messages(std::span<const uint32_t> uids, std::optional<uint32_t> checkpoint, bool reread_all,
                          uint64_t limit) {
  Selection selection;
  if (checkpoint && !reread_all) {
    selection.new_mode = true;
    selection.uids = uids_after(uids, *checkpoint);
  } else {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(limit, uids.size()));
    selection.uids.assign(uids.end() - static_cast<std::ptrdiff_t>(count), uids.end());
  }
  if (selection.uids.size() > MAX_MESSAGES_PER_RUN) {
    const auto cut = selection.uids.begin() + static_cast<std::ptrdiff_t>(MAX_MESSAGES_PER_RUN);
    // Servers list UIDs in ascending order, but nothing promises it: the checkpoint must not pass any UID left out.
    const uint32_t lowest_left_out = *std::min_element(cut, selection.uids.end());
    selection.checkpoint_at_most = lowest_left_out > 0 ? lowest_left_out - 1 : 0;
    selection.uids.erase(cut, selection.uids.end());
  }
  return selection;
}

Result<Paths> collect(const Settings& settings, const std::filesystem::path& out_dir, bool reread_all,
                      const LineSink& sink) {
  return collect(settings, out_dir, reread_all, sink, app::program_dir());
}

Result<Paths> collect(const Settings& settings, const std::filesystem::path& out_dir, bool reread_all,
                      const LineSink& sink, const std::filesystem::path& state_folder) {
  if (Result<void> sendable = check_sendable_settings(settings); !sendable) return fail(std::move(sendable.error()));
  Checkpoint checkpoint = Checkpoint::load(state_folder);
  std::optional<uint32_t> stored_entry;
  if (auto it = checkpoint.last_uid.find(settings.mailbox); it != checkpoint.last_uid.end()) {
    stored_entry = it->second;
  }
  const uint32_t stored = stored_entry.value_or(0);

  Result<ImapConn> conn = ImapConn::connect(settings.host, settings.port);
  if (!conn) return fail(std::move(conn.error()));
  if (Result<void> r = conn->login(settings.user, settings.password); !r) return fail(std::move(r.error()));
  if (Result<void> r = conn->select(settings.mailbox); !r) return fail(std::move(r.error()));
  Result<ImapResponse> search = conn->command("UID SEARCH ALL");
  if (!search) return fail(std::move(search.error()));
  const std::vector<uint32_t> uids = parse_search_uids(search->text);
  sink(fmt::format("В папке «{}» писем: {}", settings.mailbox, uids.size()));

  const Selection selection = select_messages(uids, stored_entry, reread_all, settings.limit);
  if (selection.uids.empty()) {
    conn->logout();
    sink("Новых писем нет.");
    return Paths{};
  }
  if (selection.new_mode) {
    sink(fmt::format("Новых писем: {} (UID > {})", selection.uids.size(), stored));
  } else {
    sink(fmt::format("Просматриваю последние {} писем…", selection.uids.size()));
  }

  Result<LinkClient> client = build_link_client();
  if (!client) return fail(std::move(client.error()));

  RunState run{.running_max = stored};
  for (uint32_t uid : selection.uids) {
    if (!process_message(*conn, uid, *client, out_dir, sink, run)) {
      run.advancing = false;
    } else if (run.advancing) {
      run.running_max = std::max(run.running_max, uid);
    }
  }
  // The messages the cap left out come in the next run.
  if (selection.checkpoint_at_most) run.running_max = std::min(run.running_max, *selection.checkpoint_at_most);
  conn->logout();

  if (run.running_max > stored) {
    checkpoint.last_uid[settings.mailbox] = run.running_max;
    if (Result<void> saved = checkpoint.save(state_folder); !saved) {
      sink(fmt::format("Не удалось сохранить прогресс: {}", saved.error()));
    }
  }
  if (run.paths.empty()) {
    if (run.problem) sink(fmt::format("Проблемы при разборе: {}", *run.problem));
    sink("Новых выписок нет.");
  }
  return std::move(run.paths);
}

}  // namespace mail
