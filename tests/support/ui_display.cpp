/*
 * Runs a private Xvfb server and drives it with X tools: the constructor spawns Xvfb and learns
 * its display number through a pipe, queries and actions run xdotool, xwd or convert with DISPLAY
 * set to that name, and the close request goes through Xlib directly. The destructor terminates
 * and reaps the server.
 */
#include "support/ui_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/program_run.h"

extern char** environ;

namespace test_support {

namespace {

// ImageMagick's own convert: /usr/local/bin may hold a stand-in of the same name.
constexpr const char* CONVERT = "/usr/bin/convert";

// Runs a tool with DISPLAY set and a minute's limit, turning a non-zero exit into an exception
// that carries its standard error; returns its standard output.
std::string run_tool(const std::string& display, const std::filesystem::path& tool,
                     const std::vector<std::string>& args) {
  RunOptions options;
  options.cwd = std::filesystem::temp_directory_path();
  options.env = {{"DISPLAY", display}};
  options.timeout = std::chrono::seconds(60);
  const ProcessResult result = run_process(tool, args, options);
  if (result.exit_code != 0) {
    throw std::runtime_error(tool.string() + " failed (" + std::to_string(result.exit_code) + "): " + result.err);
  }
  return result.out;
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  // Xvfb picks a free display number itself and writes it to the descriptor given with -displayfd.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  // The child inherits the write end because only the read end gets a close action, and learns its
  // number from the command line.
  const std::string fd_text = std::to_string(pipe_fds[1]);
  std::vector<std::string> args = {"Xvfb",        "-displayfd", fd_text, "-screen", "0", "1024x768x24",
                                   "-dpi",        "96",         "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("Xvfb could not be started (package xvfb)");
  }
  std::string number;
  pollfd ready{pipe_fds[0], POLLIN, 0};
  // Collects characters until a newline, end of file or 30 seconds without data; e.g. "1\n" gives
  // the name ":1".
  while (::poll(&ready, 1, 30'000) == 1) {
    char c = 0;
    if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(pipe_fds[0]);
  if (number.empty()) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not report its display");
  }
  name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::optional<unsigned long> XvfbDisplay::find_window(const std::string& title) const {
  RunOptions options;
  options.cwd = std::filesystem::temp_directory_path();
  options.env = {{"DISPLAY", name_}};
  options.timeout = std::chrono::seconds(60);
  // xdotool ends with 1 when no window matches.
  const ProcessResult result = run_process("/usr/bin/xdotool", {"search", "--name", "^" + title + "$"}, options);
  const std::vector<std::string> lines = split_lines(result.out);
  if (result.exit_code != 0 || lines.empty()) return std::nullopt;
  // xdotool prints one decimal window id per line; only the first is taken.
  return std::stoul(lines.front());
}

std::string XvfbDisplay::window_size(unsigned long window) const {
  const std::string out = run_tool(name_, "/usr/bin/xdotool", {"getwindowgeometry", std::to_string(window)});
  for (const std::string& line : split_lines(out)) {
    const auto at = line.find("Geometry: ");
    // For a line such as "  Geometry: 760x560", 10 skips "Geometry: " and leaves "760x560"; an
    // empty result means no such line came.
    if (at != std::string::npos) return line.substr(at + 10);
  }
  return "";
}

void XvfbDisplay::screenshot(const std::filesystem::path& png) const {
  // The dump sits beside the PNG with the same stem, e.g. out/window.png uses out/window.xwd, and
  // is not deleted afterwards.
  const std::filesystem::path xwd = png.parent_path() / (png.stem().string() + ".xwd");
  run_tool(name_, "/usr/bin/xwd", {"-root", "-silent", "-out", xwd.string()});
  run_tool(name_, CONVERT, {"xwd:" + xwd.string(), "png:" + png.string()});
}

void XvfbDisplay::close_window(unsigned long window) const {
  Display* display = XOpenDisplay(name_.c_str());
  if (!display) throw std::runtime_error("cannot open display " + name_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // In a WM_PROTOCOLS message the first data word names the protocol and the second carries the
  // timestamp.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // Sent to the window with an empty event mask, which delivers it to the client that created the
  // window.
  XSendEvent(display, window, False, NoEventMask, &event);
  // A round trip before the connection goes: Xvfb may drop a request whose sender hung up right after flushing it.
  XSync(display, False);
  XCloseDisplay(display);
}

void XvfbDisplay::click(unsigned long window, int x, int y) const {
  run_tool(name_, "/usr/bin/xdotool",
           {"mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y), "click", "2",
            "click", "1"});
}

int colour_count(const std::filesystem::path& png) {
  // An empty DISPLAY does here, as convert only reads a file; %k prints the count of unique
  // colours as a bare number.
  return std::stoi(run_tool("", CONVERT, {png.string(), "-format", "%k", "info:"}));
}

}  // namespace test_support
