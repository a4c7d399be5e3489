/*
 * Turns each job message into one text line by visiting its variant with one lambda per
 * alternative. drain() collects such lines from a receiver until recv() yields nothing.
 */
#include "support/job_log.h"

#include <fmt/format.h>

namespace test_support {

namespace {

// Merges the lambdas into one callable that has all their call operators, so std::visit picks the
// one whose parameter matches the held alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string describe(const sber::JobMsg& msg) {
  using M = sber::JobMsg;
  return std::visit(
      Overloaded{
          [](const M::OpenUrl& m) { return "OpenUrl: " + m.url; },
          [](const M::AuthOk& m) { return "AuthOk: " + m.tokens.access_token; },
          [](const M::TaskCreated& m) { return fmt::format("TaskCreated: {}", m.task_id); },
          [](const M::FileSaved& m) { return "FileSaved: " + m.path.string(); },
          [](const M::ItemError& m) { return "ItemError: " + m.item + " | " + m.error; },
          [](const M::Skipped& m) { return "Skipped: " + m.text; },
          [](const M::LoginDone& m) { return "LoginDone: " + m.login.access_token + " " + m.login.profile.title; },
          [](const M::Finished& m) {
            std::string files;
            // The separator goes only before the second and later paths, so files a and b give "a,
            // b", and no files give empty brackets.
            for (const auto& f : m.files) files += (files.empty() ? "" : ", ") + f.string();
            return fmt::format("Finished: {}/{}/{} [{}]", m.downloaded, m.skipped, m.errors, files);
          },
          [](const M::Progress& m) { return "Progress: " + m.text; },
          [](const M::Failed& m) { return "Failed: " + m.text; },
      },
      msg.value);
}

std::vector<std::string> drain(sber::JobReceiver& rx) {
  std::vector<std::string> lines;
  while (auto msg = rx.recv()) lines.push_back(describe(*msg));
  return lines;
}

}  // namespace test_support
