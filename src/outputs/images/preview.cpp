// Preview window for debugging.
#include "outputs/images/preview.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/highgui.hpp>

namespace odp {

// Shows an image in a window and blocks until a key is pressed. show_preview writes the message,
// checks the image and the display settings, and only then calls the window toolkit. The helpers
// take their input as arguments, so they work without a window or the real environment.
cv::Size preview_window_size(int h, int w) {
  return {static_cast<int>(w * 0.4), static_cast<int>(h * 0.4)};
}

void write_preview_message(std::ostream& out, const std::optional<std::string>& msg) {
  // std::endl flushes, so the message is visible while the window waits for a key.
  if (msg) out << "show image: " << *msg << std::endl;
}

std::optional<std::string> preview_display_problem(const char* display, const char* wayland_display,
                                                   const char* qt_platform) {
  // A variable set to an empty string counts as unset.
  const auto named = [](const char* v) { return v != nullptr && *v != '\0'; };
  if (named(qt_platform) || named(display) || named(wayland_display)) return std::nullopt;
  return std::string("no display to open it on (DISPLAY and WAYLAND_DISPLAY are not set)");
}

void show_preview(const image& im, const std::optional<std::string>& msg, std::ostream& out) {
  write_preview_message(out, msg);
  if (im.empty() || im.dims != 2)
    throw std::invalid_argument("_show_img: the image has no pixels (rows x columns needed)");
  if (auto problem = preview_display_problem(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                                             std::getenv("QT_QPA_PLATFORM")))
    throw std::runtime_error(
        fmt::format("_show_img: cannot show window '{}': {}", preview_window_name, *problem));
  try {
    // The window must exist before it can be resized or moved.
    cv::namedWindow(preview_window_name, cv::WINDOW_NORMAL);
    const cv::Size size = preview_window_size(im.rows, im.cols);
    cv::resizeWindow(preview_window_name, size.width, size.height);
    cv::moveWindow(preview_window_name, 600, 20);
    cv::imshow(preview_window_name, im);
    // waitKey also runs the event loop that paints the window. A key other than Escape returns
    // with the window still open.
    if (cv::waitKey(0) == 27) cv::destroyAllWindows();
  } catch (const cv::Exception& e) {
    // Toolkit errors leave as std::runtime_error, so callers need not handle OpenCV's exception
    // type.
    throw std::runtime_error(
        fmt::format("_show_img: cannot show window '{}': {}", preview_window_name, e.what()));
  }
}

}  // namespace odp
