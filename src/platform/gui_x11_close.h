#pragma once
// The window manager's close request read where Xlib takes it off the X connection. SDL learns of it only when its
// own event pump takes the ClientMessage out of Xlib's queue; anything else that reads events on SDL's connection
// (a library's XCheckIfEvent, XNextEvent or XIfEvent) can take it out first, and then SDL never posts it. Xlib hands
// every ClientMessage it reads to this watch before the event enters its queue, on whichever thread reads, so the
// request counts whoever takes the event afterwards. Under another video driver (Wayland) it watches nothing.
//
//   platform::X11CloseWatch x11_closing(window);   // after the window opened; one window at a time
//   if (x11_closing.requested()) ...               // after each wait of the frame loop

struct SDL_Window;

namespace platform {

class X11CloseWatch {
 public:
  explicit X11CloseWatch(SDL_Window* window);
  // Takes the watch off the connection; before SDL closes the display.
  ~X11CloseWatch();
  X11CloseWatch(const X11CloseWatch&) = delete;
  X11CloseWatch& operator=(const X11CloseWatch&) = delete;

  // True once WM_DELETE_WINDOW for the window has come over the X connection.
  bool requested() const;

 private:
  void* display_ = nullptr;  // Xlib's Display of SDL's connection while the watch is on it
};

}  // namespace platform
