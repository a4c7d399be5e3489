/*
 * A read-only GMimeStream subclass over bytes the caller keeps. Each stream holds only a pointer
 * to the bytes and their total size. GMime's own position, bound_start and bound_end fields mark
 * its window, and bound_end() limits every read, seek, end test and length, falling back to the
 * total size for an open-ended window. Substreams share the pointer and size under a new window,
 * so every position is an offset into the same bytes.
 */
#include "platform/mime_view_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::mime {

namespace {

// The GMimeStream must stay the first member: view() casts a GMimeStream* straight to this type,
// and G_DEFINE_TYPE sizes instances from this struct.
struct ViewStream {
  GMimeStream parent;
  const char* data;
  gint64 size;
};

struct ViewStreamClass {
  GMimeStreamClass parent_class;
};

G_DEFINE_TYPE(ViewStream, ledger_view_stream, GMIME_TYPE_STREAM)

ViewStream* view(GMimeStream* stream) { return reinterpret_cast<ViewStream*>(stream); }

// The end of the stream's window: its bound, or the end of the bytes for an open-ended one.
gint64 bound_end(GMimeStream* stream) { return stream->bound_end != -1 ? stream->bound_end : view(stream)->size; }

// Copies no further than the window's end: with bound_end 100 and position 95, a request for 4096
// bytes gives 5, and the next call gives 0.
ssize_t view_read(GMimeStream* stream, char* buf, size_t len) {
  const gint64 available = bound_end(stream) - stream->position;
  if (available < 0) {
    errno = EINVAL;
    return -1;
  }
  const auto n = static_cast<size_t>(std::min<gint64>(available, static_cast<gint64>(len)));
  if (n > 0) {
    std::memcpy(buf, view(stream)->data + stream->position, n);
    stream->position += static_cast<gint64>(n);
  }
  return static_cast<ssize_t>(n);
}

ssize_t view_write(GMimeStream*, const char*, size_t) {
  errno = EBADF;  // read-only
  return -1;
}

int view_flush(GMimeStream*) { return 0; }
int view_close(GMimeStream*) { return 0; }
gboolean view_eos(GMimeStream* stream) { return stream->position >= bound_end(stream); }
int view_reset(GMimeStream*) { return 0; }  // GMime moves the position back to the window's start itself

// SEEK_SET takes an absolute offset into the bytes, not one relative to the window; a target
// outside [bound_start, bound_end] fails with EINVAL and leaves the position as it was.
gint64 view_seek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  gint64 target = stream->position;
  switch (whence) {
    case GMIME_STREAM_SEEK_SET: target = offset; break;
    case GMIME_STREAM_SEEK_CUR: target = stream->position + offset; break;
    case GMIME_STREAM_SEEK_END: target = bound_end(stream) + offset; break;
  }
  if (target < stream->bound_start || target > bound_end(stream)) {
    errno = EINVAL;
    return -1;
  }
  stream->position = target;
  return target;
}

gint64 view_tell(GMimeStream* stream) { return stream->position; }
gint64 view_length(GMimeStream* stream) { return bound_end(stream) - stream->bound_start; }

// Start and end are offsets into the same bytes; the substream copies nothing but the pointer and
// the total size.
GMimeStream* view_substream(GMimeStream* stream, gint64 start, gint64 end) {
  auto* sub = static_cast<ViewStream*>(g_object_new(ledger_view_stream_get_type(), nullptr));
  g_mime_stream_construct(&sub->parent, start, end);
  sub->data = view(stream)->data;
  sub->size = view(stream)->size;
  return &sub->parent;
}

void ledger_view_stream_class_init(ViewStreamClass* klass) {
  GMimeStreamClass* stream_class = &klass->parent_class;
  stream_class->read = view_read;
  stream_class->write = view_write;
  stream_class->flush = view_flush;
  stream_class->close = view_close;
  stream_class->eos = view_eos;
  stream_class->reset = view_reset;
  stream_class->seek = view_seek;
  stream_class->tell = view_tell;
  stream_class->length = view_length;
  stream_class->substream = view_substream;
}

void ledger_view_stream_init(ViewStream* stream) {
  stream->data = nullptr;
  stream->size = 0;
}

}  // namespace

GMimeStream* new_view_stream(const char* data, size_t size) {
  auto* stream = static_cast<ViewStream*>(g_object_new(ledger_view_stream_get_type(), nullptr));
  g_mime_stream_construct(&stream->parent, 0, -1);
  stream->data = data;
  stream->size = static_cast<gint64>(size);
  return &stream->parent;
}

}  // namespace platform::mime
