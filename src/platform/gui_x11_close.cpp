#include "platform/gui_x11_close.h"

#include <atomic>

#include <SDL.h>
#include <SDL_syswm.h>
// XESetWireToEvent, Xlib's interface for the conversion of events as they come off the connection. It defines min
// and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace platform {

namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

// Xlib's conversion hook is a plain function, so what it watches lives here; it is never freed, because another
// library may have put its own hook over this one and go on calling it after the watch has ended.
struct Watched {
  std::atomic<bool> active = false;
  std::atomic<bool> requested = false;
  std::atomic<WireToEvent> previous = nullptr;
  Window window = 0;
  Atom protocols = 0;
  Atom delete_window = 0;
};

Watched& watched() {
  static Watched state;
  return state;
}

// Runs inside Xlib, with the display locked, for every ClientMessage read off the connection.
Bool seen(Display* display, XEvent* event, xEvent* wire) {
  Watched& state = watched();
  const WireToEvent previous = state.previous.load();
  const Bool kept = previous ? previous(display, event, wire) : _XWireToEvent(display, event, wire);
  if (kept && state.active.load() && event->type == ClientMessage && event->xclient.window == state.window &&
      event->xclient.message_type == state.protocols && event->xclient.format == 32 &&
      static_cast<Atom>(event->xclient.data.l[0]) == state.delete_window) {
    state.requested = true;
  }
  return kept;
}

}  // namespace

X11CloseWatch::X11CloseWatch(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  Display* display = info.info.x11.display;
  Watched& state = watched();
  state.window = info.info.x11.window;
  state.protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  state.delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  state.requested = false;
  state.previous = nullptr;
  state.active = true;
  state.previous = XESetWireToEvent(display, ClientMessage, &seen);
  display_ = display;
}

X11CloseWatch::~X11CloseWatch() {
  if (!display_) return;
  auto* display = static_cast<Display*>(display_);
  Watched& state = watched();
  state.active = false;
  const WireToEvent current = XESetWireToEvent(display, ClientMessage, state.previous.load());
  // Another hook went over this one and calls it on: it stays, and this one only passes events on.
  if (current != &seen) XESetWireToEvent(display, ClientMessage, current);
}

bool X11CloseWatch::requested() const { return display_ && watched().requested.load(); }

}  // namespace platform
