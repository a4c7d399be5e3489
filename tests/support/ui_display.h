#pragma once
// A real X display for the tests of the window: an Xvfb server of the test's own (Mesa's software OpenGL draws in
// it), with screenshots, the program's window found by its title, and the close request a window manager sends
// when the user clicks the close button.
//
//   test_support::XvfbDisplay display;                      // picks a free display number
//   options.env = {{"DISPLAY", display.name()}};            // run the program there
//   std::optional<unsigned long> window = display.find_window("ledger-hauler");
//   display.screenshot(folder / "window.png");
//   display.click(*window, 40, 12);                         // a left click at a point of the window
//   display.close_window(*window);

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

class XvfbDisplay {
 public:
  // Starts Xvfb with one 1024x768 screen of 24 bits at 96 DPI; throws when it does not come up.
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":<number>", the value for DISPLAY.
  const std::string& name() const { return name_; }

  // The first window whose title is exactly `title`; nothing when there is none (yet).
  std::optional<unsigned long> find_window(const std::string& title) const;
  // "WIDTHxHEIGHT" of the window, as xdotool reports it.
  std::string window_size(unsigned long window) const;
  // Writes a PNG of the whole screen; throws when it cannot.
  void screenshot(const std::filesystem::path& png) const;
  // Asks the window to close, as a window manager does for its close button (WM_DELETE_WINDOW).
  void close_window(unsigned long window) const;
  // Moves the pointer to (x, y) inside the window and clicks the left button there. SDL keeps the pointer position
  // of the window's last own event, which an XTest move does not renew while the window has the focus; a press of
  // the middle button first makes it read the new position, so the left click lands where the pointer is.
  void click(unsigned long window, int x, int y) const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The number of distinct colours of a PNG (ImageMagick); a blank picture has one.
int colour_count(const std::filesystem::path& png);

}  // namespace test_support
