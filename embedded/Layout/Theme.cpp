#include "embedded/Layout/Theme.h"

namespace zorva::Theme {

const ui::LinearGradient& pageGradient() {
    static const ui::LinearGradient gradient = ui::LinearGradient::vertical({
        {0.0, ui::Color::rgb(0.03, 0.017, 0.048)},
        {1.0, ui::Color::rgb(0.012, 0.006, 0.022)},
    });
    return gradient;
}

}  // namespace zorva::Theme
