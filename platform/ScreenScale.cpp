#include "platform/ScreenScale.h"

#include <cstdlib>

namespace zorva {

double mainScreenScale() {
    const char* display = std::getenv("DISPLAY");
    return (display && *display) ? 1.0 : 2.0;
}

}  // namespace zorva
