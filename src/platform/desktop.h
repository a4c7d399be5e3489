#pragma once
// Desktop facilities of the operating system. On this platform they are the window library's message box (SDL2's,
// platform/gui_error_box.h), where no display can be opened the text goes to standard error instead, so that
// nothing ever waits for a window that cannot appear; zenity for the folder picker; and xdg-open for the user's
// browser and file manager.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Asks the user for a folder in the desktop's folder picker and waits until the dialog is closed: zenity, found on
// PATH, started with an argument vector (never through a shell) as
//   zenity --file-selection --directory --title=<title> --filename=<start>/
// so that it opens inside `start`. Gives the picked folder, or nothing when the user cancelled. The errors are
// "не удалось открыть выбор папки: не найдена программа zenity" and "не удалось открыть выбор папки: {reason}".
Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title, const std::filesystem::path& start);

// Shows a folder in the desktop's file manager: xdg-open, found on PATH, with the folder (made absolute, so that it
// never reads as an option) as its one argument. Returns once the opener has started; it is not waited for. The
// error is "не удалось запустить xdg-open: {reason}".
Result<void> open_folder(const std::filesystem::path& folder);

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool has_display();

// A modal error box with one OK button and no owner window; returns when the user has closed it. Without a display
// (or when the box cannot be shown, or no box is installed) the caption and the body are written to standard error
// and it returns at once.
void show_error_box(std::string_view caption, std::string_view body);

// Shows an error box and returns once it is closed; false when it could not be shown.
using ErrorBox = bool (*)(std::string_view caption, std::string_view body);
// Installs the box that show_error_box uses; any thread may show it. The program installs the window library's box
// at start (the core library links no GUI toolkit); until then, and in programs without it, the text goes to
// standard error.
void set_error_box(ErrorBox box);

// Opens an http:// or https:// address (scheme in any case) in the user's default browser: xdg-open, found on PATH,
// started with the address as its one argument, never through a shell. Returns once the opener has started; it is
// not waited for, since it may stay until the browser closes. Any other address is refused, so that an address
// from outside (a server's reply) cannot start another handler or open a local file. The errors are
// "открываются только адреса http:// и https://" and "не удалось запустить xdg-open: {reason}".
Result<void> open_url(std::string_view url);

}  // namespace platform
