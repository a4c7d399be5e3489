/*
 * Table-driven tests for how the download mode handles messages: each case pairs one job message
 * with the exact line app::job_message_line prints for it and the exit code app::exit_code_after
 * leaves when the code before it was 1 and when it was 0. The cases show that only Finished and
 * Failed change the code. Failed always gives 1, and Finished gives 0 only when it counts no
 * errors and at least one download or skip. Every other message hands the previous code back
 * unchanged.
 */
#include <gtest/gtest.h>

#include "app/cli.h"

namespace {

using sber::JobMsg;

struct MessageCase {
  const char* name;
  JobMsg message;
  std::string line;
  int code_after_1;  // the exit code after the message when it was 1
  int code_after_0;  // ... and when it was 0
};

// Prints only the case name, so gtest reports a failed case by its name rather than dumping the
// message's bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

// Every saved path is the same placeholder, since the summary line only counts the files:
// finished(2, 0, 0, 3) prints «файлов 3».
JobMsg finished(uint64_t downloaded, uint64_t skipped, uint64_t errors, size_t files) {
  return JobMsg::Finished{std::vector<std::filesystem::path>(files, "/out/f.txt"), downloaded, skipped, errors};
}

class JobMessageLine : public ::testing::TestWithParam<MessageCase> {};

TEST_P(JobMessageLine, PrintsItsLineAndSetsTheExitCode) {
  EXPECT_EQ(app::job_message_line(GetParam().message), GetParam().line);
  EXPECT_EQ(app::exit_code_after(GetParam().message, 1), GetParam().code_after_1);
  EXPECT_EQ(app::exit_code_after(GetParam().message, 0), GetParam().code_after_0);
}

// The AuthOk and LoginDone cases carry a token that their expected lines leave out, so a line that
// echoed the token would fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobMessageLine,
    ::testing::Values(
        MessageCase{"OpenUrl", JobMsg::OpenUrl{"https://bank/login"}, "нужен вход: https://bank/login", 1, 0},
        MessageCase{"AuthOkDropsTheTokens", JobMsg::AuthOk{{.access_token = "secret-token"}}, "токен получен", 1, 0},
        MessageCase{"TaskCreated", JobMsg::TaskCreated{18446744073709551615u},
                    "  задача банка №18446744073709551615", 1, 0},
        MessageCase{"FileSaved", JobMsg::FileSaved{"/out/2024-02-01/Сбербанк_1.txt"},
                    "  ✔ сохранено: /out/2024-02-01/Сбербанк_1.txt", 1, 0},
        MessageCase{"ItemError", JobMsg::ItemError{"1/2 [A] 1 за 2024-02-01", "нет токена"},
                    "  ✖ 1/2 [A] 1 за 2024-02-01: нет токена", 1, 0},
        MessageCase{"Skipped", JobMsg::Skipped{"1/1 [A] 1 за 2024-02-01 — уже есть /out/x.txt"},
                    "  = 1/1 [A] 1 за 2024-02-01 — уже есть /out/x.txt", 1, 0},
        MessageCase{"LoginDoneDropsTheLogin", JobMsg::LoginDone{{.access_token = "secret-token"}}, "получены токены",
                    1, 0},
        MessageCase{"FinishedDownloaded", finished(2, 0, 0, 3), "ИТОГО: скачано 2, пропущено 0, ошибок 0, файлов 3",
                    0, 0},
        MessageCase{"FinishedAllSkipped", finished(0, 4, 0, 0), "ИТОГО: скачано 0, пропущено 4, ошибок 0, файлов 0",
                    0, 0},
        MessageCase{"FinishedWithAnError", finished(5, 1, 1, 5), "ИТОГО: скачано 5, пропущено 1, ошибок 1, файлов 5",
                    1, 1},
        MessageCase{"FinishedWithNothing", finished(0, 0, 0, 0), "ИТОГО: скачано 0, пропущено 0, ошибок 0, файлов 0",
                    1, 1},
        MessageCase{"Progress", JobMsg::Progress{"банк формирует выписку..."}, "… банк формирует выписку...", 1, 0},
        MessageCase{"Failed", JobMsg::Failed{"нет сертификата"}, "ОШИБКА: нет сертификата", 1, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
