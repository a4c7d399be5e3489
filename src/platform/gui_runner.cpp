#include "platform/gui_runner.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl2.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/desktop.h"
#include "platform/gui_fonts.h"
#include "platform/gui_wake.h"

namespace platform {

namespace {

using Clock = Frame::Clock;
using namespace std::chrono_literals;

// After input the toolkit needs a few more frames (a window that just opened, a hover text that waits for the
// pointer to rest): frames go on this long after the last event, at most one per MIN_FRAME_GAP.
constexpr Clock::duration SETTLE_AFTER_INPUT = 400ms;
constexpr Clock::duration MIN_FRAME_GAP = 16ms;
// The longest single wait; a repaint further away is waited for in several steps. After each one SDL reads the X
// connection again, so an event that reached the process without leaving the socket readable (a round trip on the
// connection reads every event queued before its reply into Xlib's own queue) waits at most this long. An idle
// window wakes this often for a look at an empty queue, which costs next to nothing.
constexpr std::chrono::milliseconds MAX_WAIT = 1s;

// The display's scale: its DPI against the usual 96, in quarter steps, between 1 and 4.
float display_scale() {
  float dpi = 0;
  if (SDL_GetDisplayDPI(0, &dpi, nullptr, nullptr) != 0 || !(dpi > 0)) return 1.0f;
  return std::clamp(std::round(dpi / 96.0f * 4.0f) / 4.0f, 1.0f, 4.0f);
}

// Everything the runner opened, closed in reverse order on every way out.
struct Session {
  bool sdl = false;
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  ImGuiContext* imgui = nullptr;
  bool sdl_backend = false;
  bool gl_backend = false;

  ~Session() {
    if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
    if (sdl_backend) ImGui_ImplSDL2_Shutdown();
    if (imgui) ImGui::DestroyContext(imgui);
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
    if (sdl) SDL_Quit();
  }
};

// A close request (the window manager's WM_DELETE_WINDOW, or SDL_QUIT) counts the moment SDL posts it: an event watch
// runs inside SDL's own post, on the thread that pumps the X connection, before the event goes into the queue. What
// later happens to the event in the queue (a poll cycle that stops at SDL's sentinel, a full queue) cannot lose it.
class CloseWatch {
 public:
  explicit CloseWatch(SDL_Window* window) : window_id_(SDL_GetWindowID(window)) { SDL_AddEventWatch(&seen, this); }
  ~CloseWatch() { SDL_DelEventWatch(&seen, this); }
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

  bool requested() const { return requested_.load(); }

 private:
  static int SDLCALL seen(void* self, SDL_Event* event) {
    auto& watch = *static_cast<CloseWatch*>(self);
    if (event->type == SDL_QUIT ||
        (event->type == SDL_WINDOWEVENT && event->window.event == SDL_WINDOWEVENT_CLOSE &&
         event->window.windowID == watch.window_id_)) {
      watch.requested_ = true;
    }
    return 1;
  }

  Uint32 window_id_;
  std::atomic<bool> requested_ = false;
};

}  // namespace

Result<void> run_window(const WindowOptions& options, const AppFactory& factory) {
  if (!has_display()) return fail("нет дисплея: не заданы DISPLAY и WAYLAND_DISPLAY");

  Session session;
  SDL_SetHint(SDL_HINT_APP_NAME, options.title.c_str());
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    return fail(fmt::format("не удалось запустить SDL: {}", SDL_GetError()));
  }
  session.sdl = true;

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);

  const float scale = display_scale();
  session.window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                    static_cast<int>(std::lround(options.width * scale)),
                                    static_cast<int>(std::lround(options.height * scale)),
                                    SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!session.window) return fail(fmt::format("не удалось создать окно: {}", SDL_GetError()));
  session.gl = SDL_GL_CreateContext(session.window);
  if (!session.gl) return fail(fmt::format("не удалось создать контекст OpenGL 3.2: {}", SDL_GetError()));
  SDL_GL_MakeCurrent(session.window, session.gl);
  SDL_GL_SetSwapInterval(1);

  IMGUI_CHECKVERSION();
  session.imgui = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Nothing of the window is kept between runs.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // Frames stop while nothing happens, so a blinking text cursor could stay in its dark phase.
  io.ConfigInputTextCursorBlink = false;
  ImGui::StyleColorsDark();
  ImGui::GetStyle().ScaleAllSizes(scale);
  build_font_atlas(*io.Fonts, scale);

  if (!ImGui_ImplSDL2_InitForOpenGL(session.window, session.gl)) {
    return fail("не удалось подключить окно SDL к интерфейсу");
  }
  session.sdl_backend = true;
  if (!ImGui_ImplOpenGL3_Init("#version 150")) {
    return fail("не удалось запустить OpenGL 3.2 для интерфейса");
  }
  session.gl_backend = true;

  // Both go before the session shuts SDL down: the wake-up first, so that no worker's send reaches SDL after
  // SDL_Quit.
  const CloseWatch closing(session.window);
  LoopWake wake;
  const FrameCallback update = factory();

  Clock::time_point next_frame = Clock::now();  // the first frame comes at once
  Clock::time_point settle_until = next_frame + SETTLE_AFTER_INPUT;
  Clock::time_point last_frame = Clock::time_point::min();
  // The next frame is due at the requested repaint, or one frame gap after the last frame while settling.
  const auto due = [&](Clock::time_point now) {
    return now < settle_until ? std::min(next_frame, last_frame + MIN_FRAME_GAP) : next_frame;
  };
  const auto handle = [&](const SDL_Event& event) {
    if (wake.take(event.type)) {
      // A worker has sent: one frame shows its messages. Nothing on screen moves by itself, so no settling.
      next_frame = std::min(next_frame, last_frame + MIN_FRAME_GAP);
      return;
    }
    ImGui_ImplSDL2_ProcessEvent(&event);
    settle_until = Clock::now() + SETTLE_AFTER_INPUT;
  };
  while (!closing.requested()) {
    // Sleep until input, a wake-up from a worker, or the next frame that is due.
    const Clock::time_point before = Clock::now();
    if (due(before) > before) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due(before) - before);
      SDL_Event event;
      if (SDL_WaitEventTimeout(&event, static_cast<int>(std::min(wait, MAX_WAIT).count())) != 0) handle(event);
    }
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) handle(event);
    if (closing.requested()) break;
    const Clock::time_point now = Clock::now();
    if (now < due(now)) continue;

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    Frame frame(now);
    update(frame);
    ImGui::Render();
    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(session.window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(session.window);

    last_frame = now;
    next_frame = frame.repaint_after() ? now + *frame.repaint_after() : Clock::time_point::max();
  }
  return {};
}

}  // namespace platform
