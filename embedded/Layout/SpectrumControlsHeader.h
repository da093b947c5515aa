#pragma once
// The row above the spectrum: three segmented controls, 12 apart, centred
// vertically. The resolution selector (at most 420 wide, narrower when the
// row has less room) offers every resolution, "1/1" … "1/24" and "lin", and
// stores the choice's raw value; a stored value that names no resolution
// selects no segment. The mode selector (exactly 112 wide) switches between
// "INST" and "RMS"; the scale selector (as wide) between "FFT", the
// analysis's own tilted levels, and "dBFS", levels calibrated to a
// full-scale sine. None has a visible label. Main loop only.

#include <memory>
#include <string>

#include "core/FFTConfig.h"
#include "embedded/Spectrum/SpectrumResolution.h"
#include "platform/ui/Binding.h"
#include "platform/ui/SegmentedPicker.h"
#include "platform/ui/Wrapper.h"

namespace zorva {

class SpectrumControlsHeader : public ui::Wrapper {
public:
    static constexpr double kSpacing = 12;
    static constexpr double kResolutionMaxWidth = 420;
    static constexpr double kModeWidth = 112;
    static constexpr double kScaleWidth = 112;
    // What an accessibility client would call the three controls.
    static constexpr const char* kResolutionTitle = "Resolution";
    static constexpr const char* kModeTitle = "Mode";
    static constexpr const char* kScaleTitle = "Scale";

    // "1/1", "1/3", "1/6", "1/12", "1/24"; "lin" for linear.
    static std::string shortLabel(SpectrumResolution resolution);

    // rmsMode: false instantaneous ("INST"), true power-averaged ("RMS").
    // resolutionRaw: the stored raw value ("1/3", "linear", …).
    // scale: the level scale, segments in the order of allSpectrumScales.
    SpectrumControlsHeader(ui::Binding<bool> rmsMode, ui::Binding<std::string> resolutionRaw,
                           ui::Binding<SpectrumScale> scale);

    // The segment of a stored raw value: its resolution's place in the
    // list, −1 when it names none.
    static int segmentOf(const std::string& resolutionRaw);
    // The segment of a scale.
    static int segmentOf(SpectrumScale scale);

    ui::SegmentedPicker& resolutionPicker() const { return *resolution_; }
    ui::SegmentedPicker& modePicker() const { return *mode_; }
    ui::SegmentedPicker& scalePicker() const { return *scale_; }
    // The bound values changed elsewhere: show them.
    void refresh();

private:
    std::shared_ptr<ui::SegmentedPicker> resolution_;
    std::shared_ptr<ui::SegmentedPicker> mode_;
    std::shared_ptr<ui::SegmentedPicker> scale_;
};

}  // namespace zorva
