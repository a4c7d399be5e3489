// The bank's replies: tokens, the account list, the statement task and its state, the file address.
#include "bank/accounts.h"
#include "bank/client.h"
#include "bank/statement_reply.h"
#include "fuzz_support.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::bytes(data, size);
  (void)sber::Resp::deserialize(body);
  (void)sber::file_address(body);
  (void)sber::task_state(body);
  if (auto reply = platform::parse_json(body)) {
    for (const sber::Account& account : sber::parse_accounts(*reply)) {
      if (account.number.empty()) __builtin_trap();
    }
    (void)sber::task_number(*reply);
    (void)sber::json_text_field(*reply, "statementId", "id");
  }
  (void)sber::suggested_statement_name("2025-01-31", "40702810938000012345", body);
  return 0;
}
