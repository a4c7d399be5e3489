#include "platform/mime.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <mutex>

#include "platform/ascii.h"
#include "platform/mime_view_stream.h"
#include "platform/text.h"

namespace platform::mime {

namespace {

// Multipart nesting beyond this depth is not walked: no real message comes close, a hostile one must not recurse
// without end.
constexpr int MAX_NESTING = 64;

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* ptr) : p(ptr) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

// Every text GMime gives back leaves this layer as UTF-8: GMime passes on bytes that are not UTF-8 (a percent-encoded
// RFC 2231 value, raw header bytes shaped like UTF-8 past U+10FFFF) as they are, and these become U+FFFD.
std::string str(const char* s) { return s ? platform::from_utf8_lossy(s) : std::string(); }

std::vector<Param> params_of(GMimeParamList* list) {
  std::vector<Param> out;
  if (!list) return out;
  const int n = g_mime_param_list_length(list);
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    out.push_back({str(g_mime_param_get_name(p)), str(g_mime_param_get_value(p))});
  }
  return out;
}

std::optional<std::string> find_param(const std::vector<Param>& params, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  for (const auto& p : params) {
    if (ascii_lower(p.name) == wanted) return p.value;
  }
  return std::nullopt;
}

std::vector<Address> addresses_of(InternetAddressList* list) {
  std::vector<Address> out;
  if (!list) return out;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    Address a;
    a.name = str(internet_address_get_name(ia));
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      a.is_group = true;
      a.members = addresses_of(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)));
    } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
      a.email = str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)));
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string bytes_of(GMimeStream* mem) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  return array ? std::string(reinterpret_cast<const char*>(array->data), array->len) : std::string();
}

// A text in the part's charset as UTF-8; UTF-8, US-ASCII, a missing or an unknown charset read as UTF-8.
std::string text_as_utf8(std::string_view bytes, const std::optional<std::string>& charset) {
  if (charset && !charset->empty()) {
    const std::string name = ascii_lower(platform::trim(*charset));
    if (name != "utf-8" && name != "utf8" && name != "us-ascii") {
      std::string out;
      if (platform::decode_charset(bytes, name.c_str(), out)) return out;
    }
  }
  return platform::from_utf8_lossy(bytes);
}

// The transfer encodings whose decoding can wait: GMime's content writer undoes them with the step decoder called
// here (or leaves the bytes as they are).
std::optional<Part::Deferred> deferrable(GMimeContentEncoding encoding) {
  switch (encoding) {
    case GMIME_CONTENT_ENCODING_DEFAULT:
    case GMIME_CONTENT_ENCODING_7BIT:
    case GMIME_CONTENT_ENCODING_8BIT:
    case GMIME_CONTENT_ENCODING_BINARY:
      return Part::Deferred::Identity;
    case GMIME_CONTENT_ENCODING_BASE64:
      return Part::Deferred::Base64;
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      return Part::Deferred::QuotedPrintable;
    default:
      return std::nullopt;  // uuencode: GMime's filter looks for the "begin" line first
  }
}

// The step decoder carries its state from one piece to the next, so the pieces do not change the bytes that come
// out; they let a decoding that needs only the first bytes stop early.
constexpr size_t DECODE_PIECE = 4096;

// The raw body with its transfer encoding undone, stopping once at least `limit` bytes have come out.
std::string decode_body(std::string_view raw, Part::Deferred how, size_t limit) {
  if (how == Part::Deferred::Identity) return std::string(raw.substr(0, limit));
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, how == Part::Deferred::Base64 ? GMIME_CONTENT_ENCODING_BASE64
                                                                     : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  // Sized from the encoded length once: Base64 gives at most three bytes for four characters (plus the up to
  // three bits carried between pieces), quoted-printable never more bytes than it reads.
  const size_t bound = how == Part::Deferred::Base64 ? raw.size() / 4 * 3 + 3 : raw.size() + 2;
  std::string out;
  size_t produced = 0;
  out.resize_and_overwrite(bound, [&](char* buffer, size_t) {
    for (size_t at = 0; at < raw.size() && produced < limit; at += DECODE_PIECE) {
      const std::string_view piece = raw.substr(at, DECODE_PIECE);
      produced += g_mime_encoding_step(&state, piece.data(), piece.size(), buffer + produced);
    }
    return produced;
  });
  return out;
}

struct Walk {
  Message& message;
  GMimeStream* top;  // the stream the parser read; content streams of parts are windows into it
  ContentOf content_of;
  bool have_text = false;
  bool have_html = false;
  std::optional<std::string> text;
  std::optional<std::string> html;
  bool write_failed = false;  // GMime could not write out a part: the message is not to be trusted whole

  // The fields every part has, read from its headers.
  Part describe(GMimeObject* object) {
    Part part;
    if (GMimeContentType* ct = g_mime_object_get_content_type(object)) {
      part.type = ascii_lower(str(g_mime_content_type_get_media_type(ct)));
      part.subtype = ascii_lower(str(g_mime_content_type_get_media_subtype(ct)));
      part.type_params = params_of(g_mime_content_type_get_parameters(ct));
    }
    if (GMimeContentDisposition* cd = g_mime_object_get_content_disposition(object)) {
      part.disposition = str(g_mime_content_disposition_get_disposition(cd));
      part.disposition_params = params_of(g_mime_content_disposition_get_parameters(cd));
    }
    if (const char* cte = g_mime_object_get_header(object, "Content-Transfer-Encoding")) {
      part.transfer_encoding = str(cte);
    }
    return part;
  }

  void leaf(GMimePart* gpart) {
    Part part = describe(GMIME_OBJECT(gpart));
    GMimeDataWrapper* wrapper = g_mime_part_get_content(gpart);
    if (wrapper) {
      GMimeStream* window = g_mime_data_wrapper_get_stream(wrapper);
      if (window && window->super_stream == top && window->bound_start >= 0) {
        const auto begin = static_cast<size_t>(window->bound_start);
        const size_t end = window->bound_end < 0 ? message.raw.size() : static_cast<size_t>(window->bound_end);
        if (begin <= end && end <= message.raw.size()) part.raw_body = Range{begin, end};
      }
    }
    const auto decoded = [&] {
      std::string bytes;
      if (wrapper) {
        Ref<GMimeStream> mem(g_mime_stream_mem_new());
        if (g_mime_data_wrapper_write_to_stream(wrapper, mem.p) < 0) write_failed = true;
        else bytes = bytes_of(mem.p);
      }
      return part.type == "text" ? text_as_utf8(bytes, part.type_param("charset")) : bytes;
    };

    const bool is_text = part.type == "text";
    const bool is_html = is_text && part.subtype == "html";
    // A text meant to be read in the message, not saved: no attachment disposition and no file name anywhere.
    const bool readable = is_text && (is_html || part.subtype == "plain") &&
                          ascii_lower(part.disposition.value_or("")) != "attachment" &&
                          !part.disposition_param("filename") && !part.type_param("name");
    if (readable && !is_html && !have_text) {
      have_text = true;
      text = decoded();
      return;
    }
    if (readable && is_html && !have_html) {
      have_html = true;
      html = decoded();
      return;
    }
    part.held_as_text = is_text && !is_html;
    const auto later = wrapper && part.raw_body && content_of == ContentOf::OnDemand
                           ? deferrable(g_mime_data_wrapper_get_encoding(wrapper))
                           : std::nullopt;
    if (later) {
      part.deferred = *later;
    } else {
      part.content = decoded();
    }
    message.attachments.push_back(std::move(part));
  }

  // An attached message's bytes: from its first header field to the boundary line of the multipart around it
  // (or to the end of the message). GMime's rewriting of the message is the fallback when there is no header.
  void attached_message(GMimeMessagePart* gpart, const std::string& boundary) {
    Part part = describe(GMIME_OBJECT(gpart));
    part.is_message = true;
    if (GMimeMessage* inner = g_mime_message_part_get_message(gpart)) {
      GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(inner));
      const gint64 offset = headers && g_mime_header_list_get_count(headers) > 0
                                ? g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, 0))
                                : -1;
      if (offset >= 0 && static_cast<size_t>(offset) <= message.raw.size()) {
        const auto begin = static_cast<size_t>(offset);
        size_t end = message.raw.size();
        if (!boundary.empty()) {
          const size_t line = message.raw.find("\n--" + boundary, begin);
          if (line != std::string::npos) end = line > begin && message.raw[line - 1] == '\r' ? line - 1 : line;
        }
        part.raw_body = Range{begin, end};
        part.content = message.raw.substr(begin, end - begin);
      } else {
        Ref<GMimeStream> mem(g_mime_stream_mem_new());
        if (g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.p) < 0) write_failed = true;
        else part.content = bytes_of(mem.p);
      }
    }
    message.attachments.push_back(std::move(part));
  }

  void walk(GMimeObject* object, int depth, const std::string& boundary) {
    if (GMIME_IS_MULTIPART(object)) {
      if (depth >= MAX_NESTING) return;
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      // The parameter as the message gives it: g_mime_multipart_get_boundary would make one up where there is none,
      // and re-encoding a hostile Content-Type for that can take GMime minutes and gigabytes. Its bytes are kept as
      // they are (not made a text): they are looked for in the raw message.
      const char* boundary_param = g_mime_object_get_content_type_parameter(object, "boundary");
      const std::string inner_boundary = boundary_param ? boundary_param : "";
      const int n = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(multipart, i), depth + 1, inner_boundary);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
      attached_message(GMIME_MESSAGE_PART(object), boundary);
    } else if (GMIME_IS_PART(object)) {
      leaf(GMIME_PART(object));
    }
  }
};

}  // namespace

std::optional<std::string> Part::type_param(std::string_view name) const { return find_param(type_params, name); }

std::optional<std::string> Part::disposition_param(std::string_view name) const {
  return find_param(disposition_params, name);
}

std::optional<std::string> Message::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (ascii_lower(n) == wanted) return v;
  }
  return std::nullopt;
}

const Address* Message::first_from_mailbox() const {
  for (const auto& entry : from) {
    if (!entry.is_group) return &entry;
    if (!entry.members.empty()) return &entry.members.front();
  }
  return nullptr;
}

std::string_view Message::raw_body(const Part& part) const {
  if (!part.raw_body) return {};
  return std::string_view(raw).substr(part.raw_body->begin, part.raw_body->end - part.raw_body->begin);
}

std::string Message::content(const Part& part) const {
  if (part.deferred == Part::Deferred::No) return part.content;
  std::string bytes = decode_body(raw_body(part), part.deferred, std::string::npos);
  return part.type == "text" ? text_as_utf8(bytes, part.type_param("charset")) : bytes;
}

std::string Message::content_prefix(const Part& part, size_t size) const {
  // Cutting a text before its conversion could split a character, so a text is converted whole.
  if (part.deferred == Part::Deferred::No || part.type == "text") return content(part).substr(0, size);
  std::string bytes = decode_body(raw_body(part), part.deferred, size);
  if (bytes.size() > size) bytes.resize(size);
  return bytes;
}

Result<Message> parse(std::string raw, ContentOf content_of) {
  ensure_gmime();
  Message message;
  message.raw = std::move(raw);

  // GMime reads the bytes where they lie; every GMime object is gone before `message` leaves this function.
  Ref<GMimeStream> stream(new_view_stream(message.raw.data(), message.raw.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
  // Part contents stay windows into the stream instead of copies: that is what gives each part its raw range.
  g_mime_parser_set_persist_stream(parser.p, TRUE);
  g_mime_parser_set_format(parser.p, GMIME_FORMAT_MESSAGE);
  Ref<GMimeMessage> parsed(g_mime_parser_construct_message(parser.p, nullptr));
  if (!parsed.p) return fail("не удалось разобрать письмо");
  GMimeMessage* gm = parsed.p;

  // GMime keeps the Content-* fields of the message with its top MIME part: both lists together, in the order
  // they stand in the message, are the message's header.
  std::vector<std::pair<gint64, std::pair<std::string, std::string>>> fields;
  auto collect = [&](GMimeObject* object) {
    GMimeHeaderList* list = object ? g_mime_object_get_header_list(object) : nullptr;
    if (!list) return;
    const int n = g_mime_header_list_get_count(list);
    for (int i = 0; i < n; ++i) {
      GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
      fields.push_back({g_mime_header_get_offset(h), {str(g_mime_header_get_name(h)), str(g_mime_header_get_value(h))}});
    }
  };
  collect(GMIME_OBJECT(gm));
  collect(g_mime_message_get_mime_part(gm));
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : fields) message.headers.push_back(std::move(f.second));
  if (const char* subject = g_mime_message_get_subject(gm)) message.subject = str(subject);
  message.from = addresses_of(g_mime_message_get_from(gm));
  if (GDateTime* dt = g_mime_message_get_date(gm)) {
    message.date = DateTime{g_date_time_get_year(dt),   g_date_time_get_month(dt),  g_date_time_get_day_of_month(dt),
                            g_date_time_get_hour(dt),   g_date_time_get_minute(dt), g_date_time_get_second(dt),
                            static_cast<int>(g_date_time_get_utc_offset(dt) / G_TIME_SPAN_MINUTE)};
  }

  Walk walk{message, stream.p, content_of};
  if (GMimeObject* root = g_mime_message_get_mime_part(gm)) walk.walk(root, 0, {});
  if (walk.write_failed) return fail("не удалось прочитать часть письма");
  if (walk.text) message.text_body = std::move(walk.text);
  if (walk.html) message.html_body = std::move(walk.html);
  if (message.text_body && !message.html_body) message.html_body = text_to_html(*message.text_body);
  if (message.html_body && !message.text_body) message.text_body = html_to_text(*message.html_body);
  return message;
}

std::string text_to_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "<br>\n";
        break;
      case '\n': out += "<br>\n"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace platform::mime
