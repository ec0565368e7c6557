#pragma once
// The preview window: a debugging aid that shows one image scaled down and
// waits for a key.
#include <optional>
#include <ostream>
#include <string>

#include <opencv2/core/types.hpp>

#include <od_pred/image.h>

namespace odp {

inline constexpr const char* preview_window_name = "Example";

// Window size for an image `w` x `h`: 0.4 of each, truncated (1920 x 1080
// gives 768 x 432).
cv::Size preview_window_size(int h, int w);

// Writes "show image: <msg>" and a line end to `out` when `msg` is given.
void write_preview_message(std::ostream& out, const std::optional<std::string>& msg);

// Why no window can be opened, given the environment values DISPLAY,
// WAYLAND_DISPLAY and QT_QPA_PLATFORM (null when unset), or nothing when one
// may be. The window toolkit ends the whole process when it finds no
// display, so the check comes first: a chosen toolkit platform is trusted,
// otherwise an X or Wayland display must be named.
std::optional<std::string> preview_display_problem(const char* display, const char* wayland_display,
                                                   const char* qt_platform);

// Writes the message, then shows `im` in the window "Example" (WINDOW_NORMAL,
// sized by preview_window_size, top-left corner at 600, 20) and waits for a
// key without time limit; Escape (27) destroys all windows. Throws
// std::invalid_argument for an image without pixels and std::runtime_error
// naming the window when it cannot be shown (no display, see
// preview_display_problem, or an error of the window toolkit).
void show_preview(const image& im, const std::optional<std::string>& msg, std::ostream& out);

}  // namespace odp
