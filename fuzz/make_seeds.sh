#!/usr/bin/env bash
# Makes the seed corpus of every fuzz target under <out>/<target>/: statements in both encodings, ZIPs of every
# method 7-Zip writes, raw Deflate64 streams, bank mails, IMAP transcripts, JSON replies and settings files, and
# the hostile inputs of tests/fixtures/hostile as regression cases.
#   make_seeds.sh <out> <repository root>
set -euo pipefail
out="$1" root="$2"
hostile="$root/tests/fixtures/hostile"
rm -rf "$out"
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

seed() {  # target name < content
  mkdir -p "$out/$1"
  cat > "$out/$1/$2"
}
copy() {  # target file [name]
  mkdir -p "$out/$1"
  cp "$2" "$out/$1/${3:-$(basename "$2")}"
}
crlf() { sed 's/$/\r/'; }
sevenzip="$(command -v 7zz || command -v 7z)"

# --- statements -------------------------------------------------------------------------------------------------
statement() {  # account sender documents
  printf '1CClientBankExchange\nВерсияФормата=1.03\nКодировка=Windows\nОтправитель=%s\nПолучатель=\n' "$2"
  printf 'ДатаСоздания=01.03.2024\nВремяСоздания=10:15:00\nДатаНачала=01.02.2024\nДатаКонца=29.02.2024\n'
  printf 'РасчСчет=%s\nДокумент=Платежное поручение\n' "$1"
  printf 'СекцияРасчСчет\nДатаНачала=01.02.2024\nДатаКонца=29.02.2024\nРасчСчет=%s\n' "$1"
  printf 'НачальныйОстаток=1000.00\nВсегоПоступило=2001.00\nВсегоСписано=0.00\nКонечныйОстаток=3001.00\nКонецРасчСчет\n'
  for ((n = 1; n <= $3; n++)); do
    printf 'СекцияДокумент=Платежное поручение\nНомер=%d\nДата=0%d.02.2024\nСумма=10%02d.00\n' "$n" "$((n % 9 + 1))" "$n"
    printf 'ПлательщикСчет=40702810400000100%03d\nПлательщик=ИП Иванов Иван Иванович\nПлательщикИНН=500100732259\n' "$n"
    printf 'ПлательщикБанк1=АО "АЛЬФА-БАНК"\nПлательщикБИК=044525593\n'
    printf 'ПолучательСчет=%s\nПолучатель=ООО "Ромашка"\nПолучательИНН=7701234567\n' "$1"
    printf 'ПолучательБанк1=ПАО СБЕРБАНК\nПолучательБИК=044525225\nВидОплаты=01\n'
    printf 'НазначениеПлатежа=Оплата по счёту № %d. В т.ч. НДС 20%%\nКонецДокумента\n' "$n"
  done
  printf 'КонецФайла\n'
}
statement 40702810938000012345 СберБизнес 3 | crlf > "$tmp/sber_utf8.txt"
iconv -f UTF-8 -t WINDOWS-1251 "$tmp/sber_utf8.txt" > "$tmp/sber_1251.txt"
statement 40802810100000000777 "Т-Банк Бизнес" 1 | iconv -f UTF-8 -t WINDOWS-1251 > "$tmp/tbank_1251.txt"
statement 40702810000000000001 "ВТБ Бизнес" 0 > "$tmp/vtb_lf.txt"
printf '1CClientBankExchange\r\nРасчСчет=1\r\n' > "$tmp/minimal.txt"
for t in statement intake_file; do
  for f in sber_utf8 sber_1251 tbank_1251 vtb_lf minimal; do copy "$t" "$tmp/$f.txt"; done
done

# --- ZIP archives of every method, and raw Deflate64 streams --------------------------------------------------------
mkdir -p "$tmp/zip/папка"
cp "$tmp/sber_1251.txt" "$tmp/zip/kl_to_1c.txt"
cp "$tmp/tbank_1251.txt" "$tmp/zip/папка/tbank.txt"
printf 'not a statement\n' > "$tmp/zip/readme.md"
for method in Copy Deflate Deflate64 BZip2 LZMA PPMd XZ; do
  (cd "$tmp/zip" && "$sevenzip" a -tzip -mm="$method" -bd -bso0 -bsp0 "$tmp/$method.zip" kl_to_1c.txt папка readme.md)
  copy zip "$tmp/$method.zip"
  copy intake_zip "$tmp/$method.zip"
done
for f in zip-lzma-dict.zip zip-overlap-8.zip zip-overlap-700.zip; do
  copy zip "$hostile/$f"
  copy intake_zip "$hostile/$f"
done

# The first entry's compressed bytes: they follow its local header (30 bytes, the name and the extra field).
first_entry_data() {  # zip
  local sizes name_len extra_len
  sizes=$(od -An -tu4 -j18 -N4 "$1")
  name_len=$(od -An -tu2 -j26 -N2 "$1")
  extra_len=$(od -An -tu2 -j28 -N2 "$1")
  tail -c +$((30 + name_len + extra_len + 1)) "$1" | head -c $((sizes))
}
first_entry_data "$tmp/Deflate64.zip" | seed deflate64 statement.bin
mkdir -p "$tmp/runs"
for ((i = 0; i < 3000; i++)); do printf 'a%.0s' {1..61}; printf '%05d\n' "$i"; done > "$tmp/runs/runs.txt"
(cd "$tmp/runs" && "$sevenzip" a -tzip -mm=Deflate64 -bd -bso0 -bsp0 "$tmp/runs.zip" runs.txt)
first_entry_data "$tmp/runs.zip" | seed deflate64 runs.bin
printf '\x01\x05\x00\xfa\xffhello' | seed deflate64 stored.bin

# --- bank mails -------------------------------------------------------------------------------------------------------
b64() { base64 -w 76 "$1" | crlf; }
{
  printf 'Return-Path: <noreply@sberbank.ru>\nFrom: =?UTF-8?B?0KHQsdC10YDQkdCw0L3Qug==?= <noreply@sberbank.ru>\n'
  printf 'To: buh@romashka.example\nSubject: =?windows-1251?B?wvvv6PHq4A==?= 40702810938000012345\n'
  printf 'Date: Fri, 01 Mar 2024 10:15:00 +0300\nMessage-ID: <st-1@sberbank.ru>\nMIME-Version: 1.0\n'
  printf 'Content-Type: multipart/mixed; boundary="b1"\n\n--b1\nContent-Type: text/plain; charset=koi8-r\n'
  printf 'Content-Transfer-Encoding: quoted-printable\n\n=F7=D9=D0=C9=D3=CB=C1 =D7=CF =D7=CC=CF=D6=C5=CE=C9=C9.\n'
  printf '\n--b1\nContent-Type: application/octet-stream; name="kl_to_1c.txt"\n'
  printf 'Content-Disposition: attachment; filename*=UTF-8'"''"'%%D0%%B2%%D1%%8B%%D0%%BF.txt\n'
  printf 'Content-Transfer-Encoding: base64\n\n'
} | crlf > "$tmp/mail1.eml"
b64 "$tmp/tbank_1251.txt" >> "$tmp/mail1.eml"
printf '\r\n--b1--\r\n' >> "$tmp/mail1.eml"
seed mime_content sber_attachment.eml < "$tmp/mail1.eml"

{
  printf 'From: "Т-Банк" <business@tbank.ru>\nSubject: Statement\nMIME-Version: 1.0\n'
  printf 'Content-Type: multipart/mixed; boundary="outer"\n\n--outer\n'
  printf 'Content-Type: multipart/alternative; boundary="alt"\n\n--alt\nContent-Type: text/plain; charset=utf-8\n\n'
  printf 'Выписка: https://www.tbank.ru/business/statements/download?id=42&amp;format=1c\n--alt\n'
  printf 'Content-Type: text/html; charset=windows-1251\nContent-Transfer-Encoding: 8bit\n\n'
  printf '<html><body><p>Statement</p><a href="https://bank.example/statement-orders/7">link</a><br>'
  printf '<img src="https://mail.ru/x.png"></body></html>\n--alt--\n--outer\n'
  printf 'Content-Type: application/zip; name=vypiska.zip\nContent-Disposition: attachment; filename="vypiska.zip"\n'
  printf 'Content-Transfer-Encoding: base64\n\n'
} | crlf > "$tmp/mail2.eml"
b64 "$tmp/Deflate.zip" >> "$tmp/mail2.eml"
{
  printf '\n--outer\nContent-Type: message/rfc822\n\nFrom: a@vtb.ru\nSubject: inner\n'
  printf 'Content-Type: text/plain; name=inner.txt\nContent-Disposition: attachment\n\n1CClientBankExchange\nРасчСчет=1\n'
  printf '\n--outer--\n'
} | crlf >> "$tmp/mail2.eml"
seed mime_content tbank_links_zip.eml < "$tmp/mail2.eml"
{
  printf 'From: info@alfabank.ru\nContent-Type: text/plain; charset=windows-1251; name="statement.txt"\n'
  printf 'Content-Disposition: attachment; filename=statement.txt\n\n'
} | crlf > "$tmp/mail3.eml"
cat "$tmp/sber_1251.txt" >> "$tmp/mail3.eml"
seed mime_content text_attachment.eml < "$tmp/mail3.eml"
copy mime_content "$hostile/mime-scsu.eml"

# --- IMAP -------------------------------------------------------------------------------------------------------------
# The first byte of a transcript is how many bytes each read hands over (0: a whole buffer).
imap_session() {
  printf '* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] Dovecot ready.\n'
  printf 'A0001 OK [CAPABILITY IMAP4rev1 LITERAL+] Logged in\n'
  printf '* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\n* 3 EXISTS\n* 0 RECENT\n'
  printf '* OK [UIDVALIDITY 1700000000] UIDs valid\n* OK [UIDNEXT 45] Predicted next UID\n'
  printf 'A0002 OK [READ-WRITE] Select completed.\n'
  printf '* SEARCH 3 17 44\nA0003 OK Search completed (0.001 + 0.000 secs).\n'
  printf '* 1 FETCH (UID 3 BODY[] {21}\n'
  printf 'Subject: hi\n\nbody\n)\n'
  printf 'A0004 OK Fetch completed.\n* SEARCH\nA0005 ok search done\n* BYE shutting down\n'
}
imap_session | crlf | { printf '\x00'; cat; } | seed imap_framing session_whole.txt
imap_session | crlf | { printf '\x01'; cat; } | seed imap_framing session_bytewise.txt
imap_session | crlf | { printf '\x07'; cat; } | seed imap_framing session_sevens.txt
{ printf '\x00* OK ready\r\nA0001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n'; } | seed imap_framing login_refused.txt
{ printf '\x05* OK ready\r\nA0001 OK in\r\nA0002 OK sel\r\n* 1 FETCH (BODY[] {+3}\r\nabc)\r\n* SEARCH 1\r\nA0003 OK\r\n'; } \
  | seed imap_framing literal_plus.txt
printf '* SEARCH 1 2 3 4294967295\r\n* search 5\r\n* SEARCH\r\nA0003 OK done\r\n' | seed imap_search search.txt
printf '* 12 FETCH (UID 44 BODY[] {3456}\r\n' | seed imap_search literal.txt
printf 'pa"ss\\word' | seed imap_search quote.txt

# --- quoted-printable and Base64 ------------------------------------------------------------------------------------
printf '=D0=92=D1=8B=D0=BF=D0=B8=D1=81=D0=BA=D0=B0 =\r\n=D0=B7=D0=B0 =3D =ZZ =\n=f0=9f=98=80\r\n' | seed qp_base64 qp.txt
base64 -w 76 "$tmp/minimal.txt" | crlf | seed qp_base64 base64_lines.txt
printf 'MUNDbGllbnRCYW5rRXhjaGFuZ2U=' | seed qp_base64 base64_strict.txt
printf 'YWJj\r\nZA==' | seed qp_base64 base64_broken.txt

# --- links (disposition, address, text, each field ending in a backslash and one more byte; last byte: a flag) ----
{
  printf 'attachment; filename*=UTF-8'"''"'%%D0%%B2%%D1%%8B%%D0%%BF.txt\\x'
  printf 'https://bank.example/api/statements/download/kl_to_1c.txt?id=1\\x'
  printf 'Ваша выписка: https://bank.example/statement-orders/42?format=1c&amp;x=1 и '
  printf 'http://unisender.com/ru/unsubscribe?hash=1 https://vk.com/bank <a href="https://t.me/bank">t.me</a>\n'
  printf '\x01'
} | seed links text_links.txt
{
  printf 'inline; filename="vypiska 01.03.zip"\\x'
  printf 'https://files.bank.example/a/b/%%D0%%B2%%D1%%8B%%D0%%BF%%D0%%B8%%D1%%81%%D0%%BA%%D0%%B0.zip#frag\\x'
  printf '<html><head><meta http-equiv="refresh" content="0; url=https://bank.example/download/1c?id=9"></head>'
  printf '<script>window.location.href = "https://bank.example/statements/file.txt";</script></html>'
  printf '\x01'
} | seed links redirect_page.txt
{ printf '\\xhttps://bank.example/\\x<a href="https://bank.example/download?1c">скачать</a>'; printf '\x00'; } \
  | seed links no_disposition.txt

# --- renderings -----------------------------------------------------------------------------------------------------
{
  printf '<html><head><style>p{}</style><title>t</title></head><body><p>Выписка&nbsp;по счёту &amp; &#1042;&#x44b;'
  printf '</p><br/><div>строка<br>вторая</div><table><tr><td>1</td><td>2</td></tr></table>'
  printf '<a href="https://bank.example/statements">ссылка</a><!-- comment --><script>var x = "<p>";</script>'
  printf '<ul><li>один</li><li>два</li></ul></body></html>'
} | seed html_text bank_mail.html
printf 'Line one\r\nLine <two> & "three"\n\nhttps://bank.example/x?a=1&b=2\n' | seed html_text plain.txt

# --- settings and checkpoint ----------------------------------------------------------------------------------------
cat <<'JSON' | seed mail_settings mail_config.json
{
  "host": "imap.yandex.ru",
  "port": 993,
  "user": "buh@romashka.example",
  "password": "",
  "mailbox": "INBOX",
  "limit": 20,
  "output_dir": "выписки",
  "auto_enabled": true,
  "auto_minutes": 60
}
JSON
printf '{"last_uid": {"INBOX": 44, "Банк": 7}}' | seed mail_settings mail_state.json
printf '{"host": "imap.mail.ru", "host": "x"}' | seed mail_settings duplicate_key.json
cat <<'JSON' | seed bank_settings sber_config.json
{
  "redirect_uri": "https://localhost:28016",
  "scope": "openid GET_CLIENT_ACCOUNTS GET_STATEMENT_ACCOUNT FILES accounts",
  "sandbox": false,
  "auth_url": "https://sbi.sberbank.ru:9443",
  "authorize_path": "/ic/sso/api/v2/oauth/authorize",
  "token_path": "/ic/sbbid/api/v1/oauth/token",
  "profiles": [
    {"title": "Ромашка", "client_id": "12345", "client_secret": "", "access_token": "", "refresh_token": "",
     "accounts": ["40702810938000012345"], "last_downloaded": {"40702810938000012345": "2024-02-29"},
     "open_dates": {"40702810938000012345": "2020-01-15"}, "close_dates": {}},
    {"title": "", "client_id": "", "client_secret": "", "access_token": "", "refresh_token": "", "accounts": [],
     "last_downloaded": {}, "open_dates": {}, "close_dates": {}}
  ],
  "active_profile": 1,
  "output_dir": "",
  "skip_existing": true,
  "use_broker": false,
  "broker_url": "https://broker.example",
  "broker_api_key": ""
}
JSON
cat <<'JSON' | seed bank_settings legacy_single_login.json
{"client_id": "777", "client_secret": "s", "redirect_uri": "https://localhost:28016", "sandbox": true,
 "selected_accounts": ["40702810938000012345"], "last_downloaded": {"40702810938000012345": "2024-01-31"},
 "access_token": " tok ", "refresh_token": "ref"}
JSON

# --- the bank's and the broker's replies -----------------------------------------------------------------------------
printf '{"access_token": "eyJhbGciOi.x.y", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "r-1"}' \
  | seed bank_json token.json
cat <<'JSON' | seed bank_json accounts.json
{"accounts": [{"accountNumber": " 40702810938000012345 ", "alias": "Основной", "currency": "RUB",
  "openDate": "2020-01-15", "closeDate": null}, {"number": "40702840000000000002", "currency": "USD"}],
 "claims": {"accounts": [{"account": "3"}]}, "OrgName": "ООО Ромашка"}
JSON
printf '{"id": "123456", "state": "PROCESSING"}' | seed bank_json task.json
printf '{"status": "DONE", "downloadUrl": " https://bank.example/files/kl_to_1c.txt "}' | seed bank_json done.json
printf 'https://bank.example/files/statement.zip' | seed bank_json bare_url.txt
printf '"+000123"' | seed bank_json bare_number.json

printf '{"service": "sber-broker", "version": "1.4.2", "redirect_uri": "https://localhost:28016", "client_id": "12345",
 "sandbox": true, "api_base": "https://iftfintech.testsbi.sberbank.ru:9443", "cert_loaded": true,
 "cert_password_set": false, "cert_error": null}' | seed broker_json status.json
printf '{"device_code": "dc-1", "verification_uri": "https://broker.example/device?code=ABCD", "expires_in": 600}' \
  | seed broker_json device_start.json
cat <<'JSON' | seed broker_json device_poll.json
{"status": "done", "access_token": "at", "refresh_token": "rt", "expires_in": 3600,
 "profile": {"title": "ООО Ромашка", "accounts": [{"account_number": "40702810938000012345"}, {"account_number": ""}]}}
JSON
printf '{"status": "pending"}' | seed broker_json device_pending.json
printf '{"accounts": [{"account_number": "40702810938000012345", "name": "Основной", "open_date": " 2020-01-15 ",
 "close_date": ""}, {"account_number": 5}]}' | seed broker_json accounts.json

# --- the pasted redirect address (the login page's state, then the pasted address; last byte: whether a login page is
# open)
{
  printf 's-1\\x'
  printf '  https://localhost:28016/?code=C0DE%%2B1&state=s-1  '
  printf '\x01'
} | seed redirect_address matching_state.txt
{ printf 'https://localhost:28016/?error=access_denied&error_description=%%D0%%BE%%D1%%82%%D0%%BA%%D0%%B0%%D0%%B7'; printf '\x00'; } \
  | seed redirect_address bank_error.txt
{ printf 'http://localhost:1/cb?state=&code=&code=x#frag'; printf '\x00'; } | seed redirect_address odd.txt

# --- text decoding: a charset name, a line feed, the bytes ------------------------------------------------------------
{ printf 'windows-1251\n'; cat "$tmp/tbank_1251.txt"; } | seed text_decode windows1251.txt
{ printf 'koi8-r\n'; printf '\xF7\xD9\xD0\xC9\xD3\xCB\xC1'; } | seed text_decode koi8r.txt
{ printf 'utf-8\n'; printf 'Выписка \xF0\x9F\x98\x80 \xED\xA0\x80 \xC0\x80'; } | seed text_decode utf8.txt
{ printf 'ISO-2022-JP\n'; printf '\x1B$B$3$s$K$A$O\x1B(B'; } | seed text_decode iso2022jp.txt
{ printf 'UTF-7\n'; printf '+BBIESwQ/BDgEQQQ6BDA-'; } | seed text_decode utf7.txt
{ printf 'UTF-16\n'; printf '\xFF\xFE\x12\x04\x4B\x04\x3D\xD8'; } | seed text_decode utf16.txt
{ printf 'SCSU\n'; cat "$hostile/scsu-17-bytes.bin"; } | seed text_decode scsu_17_bytes.txt
